// Resolver: re-resolution of every proxy's upstream name, scheduled by due
// time on a small fixed pool of worker threads shared by the process.
// Lookups block (the system resolver), so they never run on an event loop:
// a name that hangs holds up one worker and the lookups that wait for a
// free worker, never a loop, the API or another proxy's datagrams.
//
// Schedule and Cancel may be called from any thread. Results are handed to
// the caller's `deliver` function on a worker thread; the relay posts them
// to the proxy's loop. After Cancel returns, `deliver` is not called again
// for that entry unless a lookup of it is running at that moment; the
// receiver must therefore tolerate one late result (the relay checks on its
// loop that the proxy is still there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "net/lookup.h"
#include "net/udp_address.h"

namespace zelvar::net {

class Resolver {
 public:
  using Lookup = LookupFn;
  using Deliver = std::function<void(const Status& status, const UdpAddress& addr)>;

  struct Entry;
  using Handle = std::shared_ptr<Entry>;

  static constexpr size_t kDefaultWorkers = 4;

  // `lookup` resolves one text (UdpAddress::Resolve by default; tests put
  // in a slow or failing one). The workers start with the first Schedule,
  // so a process that re-resolves nothing has none.
  explicit Resolver(size_t workers = kDefaultWorkers, Lookup lookup = nullptr);
  ~Resolver();  // waits for lookups under way
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves `hostport` every `period_ns`, the first time one period from
  // now, and hands each result to `deliver`. `lookup`, when given, resolves
  // this entry in place of the resolver's own.
  Handle Schedule(std::string hostport, int64_t period_ns, Deliver deliver,
                  Lookup lookup = nullptr);
  // Stops the entry's lookups.
  void Cancel(const Handle& handle);

  size_t scheduled() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    uint64_t order;
    Handle entry;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  void Work();
  void StartWorkers();  // under mu_

  size_t workerCount_;

  Lookup lookup_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  void Push(Due due);  // under mu_
  Due Pop();           // under mu_

  std::vector<Due> queue_;  // min-heap by due time; guarded by mu_
  uint64_t order_ = 0;  // guarded by mu_
  size_t live_ = 0;     // entries not cancelled; guarded by mu_
  bool stop_ = false;   // guarded by mu_
  std::vector<std::thread> workers_;
};

struct Resolver::Entry {
  std::string hostport;
  std::chrono::nanoseconds period;
  Deliver deliver;
  Lookup lookup;  // null: the resolver's; guarded by the resolver's mutex
  bool cancelled = false;  // guarded by the resolver's mutex
};

// The resolver of the process, created on first use and never destroyed.
Resolver& DefaultResolver();

}  // namespace zelvar::net
