// The Manager's watch-file routine: runs the supervisor with its production
// timing on the caller's thread until it ends the process.
#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "proxy/loop_pool.h"
#include "proxy/manager.h"
#include "proxy/watch_file_supervisor.h"

namespace zelvar::proxy {

namespace {

// The supervisor once it runs; it lives until the process ends.
std::atomic<WatchFileSupervisor*> running{nullptr};

}  // namespace

std::optional<WatchFileState> Manager::WatchState() {
  WatchFileSupervisor* s = running.load(std::memory_order_acquire);
  return s != nullptr ? s->State() : std::nullopt;
}

void Manager::CheckExitSignal(const std::string& envFile,
                              std::optional<WatchFileState> inherited) {
  WatchFileSupervisorOptions options;
  if (inherited) options.inherited = std::make_shared<const WatchFileState>(std::move(*inherited));
  options.exit = [](int status) {
    // Ports free once the process has ended (see loop_pool.h).
    EndKernelRequestsBeforeExit();
    std::_Exit(status);
  };
  WatchFileSupervisor supervisor(Logger, envFile, std::move(options));
  running.store(&supervisor, std::memory_order_release);
  // The default exit function never returns, nor does Stop get called, so
  // Run does not come back; end the process should it ever do.
  std::optional<int> status = supervisor.Run();
  std::_Exit(status.value_or(0));
}

}  // namespace zelvar::proxy
