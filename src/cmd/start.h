// The start command: its flags write the process-wide start settings, and
// its action reads the proxy definitions, configures the Manager, registers
// every definition, starts the watch-file supervisor and, when asked, the
// management API, and then blocks for the rest of the process's life.
#pragma once

#include <memory>

#include "cmd/start_settings.h"
#include "flags/command.h"

namespace zelvar::cmd {

// The process-wide settings written by the flags of start.
StartSettings& Settings();

// The start command, with its flags registered on Settings().
std::unique_ptr<flags::Command> NewStartCmd();

// The start action. Never returns.
[[noreturn]] void RunStart(const StartSettings& settings);

}  // namespace zelvar::cmd
