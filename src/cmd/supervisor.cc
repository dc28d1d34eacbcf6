#include "cmd/supervisor.h"

#include <exception>
#include <thread>

#include "log/logger.h"
#include "proxy/manager.h"

namespace zelvar::cmd {
namespace {

[[noreturn]] void SupervisorFailed(const char* what) {
  // A logger of its own at level fatal, so the line is written in every mode.
  log::Logger().Fatal("watch-file supervisor failed", {log::Err(what)});
}

}  // namespace

void StartSupervisor(const std::string& envFile, std::optional<proxy::WatchFileState> inherited) {
  try {
    std::thread([envFile, inherited] {
      try {
        proxy::GetManager().CheckExitSignal(envFile, inherited);
      } catch (const std::exception& e) {
        SupervisorFailed(e.what());
      } catch (...) {
        SupervisorFailed("unknown exception");
      }
    }).detach();
  } catch (const std::exception& e) {
    SupervisorFailed(e.what());
  }
}

}  // namespace zelvar::cmd
