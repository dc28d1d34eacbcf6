// Starts the watch-file supervisor of the Manager on a detached thread of
// its own; it runs until it ends the process.
#pragma once

#include <optional>
#include <string>

#include "proxy/watch_file_supervisor.h"

namespace zelvar::cmd {

// Runs GetManager().CheckExitSignal(envFile) in the background and returns
// at once. If the thread cannot be started, or the supervisor fails with an
// exception, the process ends with a fatal line: without the supervisor the
// launching process could no longer stop it.
// `inherited`: the old process's state, after a live upgrade.
void StartSupervisor(const std::string& envFile,
                     std::optional<proxy::WatchFileState> inherited = std::nullopt);

}  // namespace zelvar::cmd
