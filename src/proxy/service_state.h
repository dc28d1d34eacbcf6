// ServiceState: the process's phase as orchestrators see it. Start-up (and
// each reload) records the bind ports of the definitions it read; a
// graceful stop marks the process as draining. The readiness probe reads
// both; the relay reads only the draining switch, on its new-client path.
//
// Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelvar::proxy {

class ServiceState {
 public:
  // Start-up (or a reload) is over and read the definitions of `ports`.
  void SetDefinitions(std::vector<int64_t> ports) EXCLUDES(mu_);
  // False until the first SetDefinitions.
  bool StartupDone() const EXCLUDES(mu_);
  std::vector<int64_t> Definitions() const EXCLUDES(mu_);

  // From now on no new client session is opened; never undone.
  void StartDrain() { draining_.store(true, std::memory_order_relaxed); }
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> draining_{false};
  mutable Mutex mu_;
  bool startupDone_ GUARDED_BY(mu_) = false;
  std::vector<int64_t> ports_ GUARDED_BY(mu_);
};

// The process's state, created on first use and never destroyed.
ServiceState& GetServiceState();

// The readiness answer: empty when ready, else why not ("starting",
// "draining", or "not listening: " and the bind ports that do not listen).
std::string NotReadyReason();

}  // namespace zelvar::proxy
