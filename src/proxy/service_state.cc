/*
 * Keeps the start-up flag and bind ports under one mutex, and derives the readiness text from
 * them, the draining switch and the manager's listeners.
 */
#include "proxy/service_state.h"

#include "base/mutex_lock.h"
#include "proxy/manager.h"

namespace zelvar::proxy {

void ServiceState::SetDefinitions(std::vector<int64_t> ports) {
  MutexLock lock(&mu_);
  ports_ = std::move(ports);
  startupDone_ = true;
}

bool ServiceState::StartupDone() const {
  MutexLock lock(&mu_);
  return startupDone_;
}

std::vector<int64_t> ServiceState::Definitions() const {
  MutexLock lock(&mu_);
  return ports_;
}

ServiceState& GetServiceState() {
  static ServiceState* state = new ServiceState();
  return *state;
}

std::string NotReadyReason() {
  ServiceState& state = GetServiceState();
  if (state.Draining()) return "draining";
  if (!state.StartupDone()) return "starting";
  std::string missing;
  // Loops over a copy, so the state's lock is not held while the manager is asked.
  for (int64_t port : state.Definitions()) {
    if (GetManager().Listening(Manager::Key(port))) continue;
    // With 80 and 443 both down, the text becomes "not listening: 80,443".
    missing += missing.empty() ? "not listening: " : ",";
    missing += std::to_string(port);
  }
  return missing;
}

}  // namespace zelvar::proxy
