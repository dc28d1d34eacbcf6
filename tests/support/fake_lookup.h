// FakeLookup: name lookups for tests, answered in the process so that no
// test asks the network's name servers. Address literals resolve as usual;
// a host name resolves only to the address the test gave it and otherwise
// fails as a missing name does. A name can be held: its lookups wait until
// the test lets it go.
//
// Lookups run on other threads (a registration, the resolver's workers)
// and may outlive the FakeLookup, so they share its state; the destructor
// lets every held lookup go, so a failed assertion leaves no thread
// waiting. Every member may be called from any thread.
#pragma once

#include <arpa/inet.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/status.h"
#include "net/lookup.h"
#include "net/udp_address.h"

namespace zelvar::testing {

class FakeLookup {
 public:
  FakeLookup() = default;
  ~FakeLookup() { ReleaseAll(); }
  FakeLookup(const FakeLookup&) = delete;
  FakeLookup& operator=(const FakeLookup&) = delete;

  // From now on `host` resolves to the address literal `ip`.
  void Add(const std::string& host, const std::string& ip) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->names[host] = ip;
  }

  // Lookups of `host` wait from now on, until Release.
  void Hold(const std::string& host) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->held.insert(host);
  }
  void Release(const std::string& host) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->held.erase(host);
    }
    state_->cv.notify_all();
  }
  void ReleaseAll() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->held.clear();
    }
    state_->cv.notify_all();
  }

  // Lookups of `host` waiting at this moment.
  int Waiting(const std::string& host) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->waiting.find(host);
    return it == state_->waiting.end() ? 0 : it->second;
  }

  net::LookupFn Fn() const {
    return [state = state_](const std::string& hostport, net::UdpAddress* out) -> Status {
      const size_t colon = hostport.rfind(':');
      std::string host = hostport.substr(0, colon == std::string::npos ? 0 : colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      in_addr v4;
      // Literals, and texts that fail before any lookup, as usual.
      if (host.empty() || host.find(':') != std::string::npos ||
          inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return net::UdpAddress::Resolve(hostport, out);
      }
      std::unique_lock<std::mutex> lock(state->mu);
      if (state->held.count(host) != 0) {
        ++state->waiting[host];
        state->cv.wait(lock, [&] { return state->held.count(host) == 0; });
        --state->waiting[host];
      }
      auto it = state->names.find(host);
      if (it == state->names.end()) return Status::Error("lookup " + host + ": no such host");
      const std::string& ip = it->second;
      const std::string literal =
          (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + hostport.substr(colon);
      lock.unlock();
      return net::UdpAddress::Resolve(literal, out);
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> names;  // host → address literal
    std::set<std::string> held;
    std::map<std::string, int> waiting;  // host → lookups waiting
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelvar::testing
