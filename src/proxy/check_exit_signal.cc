// The Manager's watch-file routine: runs the supervisor with its production
// timing on the caller's thread until it ends the process.
#include <cstdlib>
#include <utility>

#include "proxy/loop_pool.h"
#include "proxy/manager.h"
#include "proxy/watch_file_supervisor.h"

namespace zelvar::proxy {

void Manager::CheckExitSignal(const std::string& envFile) {
  WatchFileSupervisorOptions options;
  options.exit = [](int status) {
    // Ports free once the process has ended (see loop_pool.h).
    EndKernelRequestsBeforeExit();
    std::_Exit(status);
  };
  WatchFileSupervisor supervisor(Logger, envFile, std::move(options));
  // The default exit function never returns, nor does Stop get called, so
  // Run does not come back; end the process should it ever do.
  std::optional<int> status = supervisor.Run();
  std::_Exit(status.value_or(0));
}

}  // namespace zelvar::proxy
