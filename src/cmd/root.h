// The command tree: the root command "zelvar" with its one subcommand,
// start, and Execute, which runs the tree and turns a parse error into the
// process's exit.
#pragma once

#include <string>
#include <vector>

#include "flags/command.h"

namespace zelvar::cmd {

// The root command, built with its subcommands and their flags on first use.
flags::Command& RootCmd();

// Runs the tree over `args` (the words after the program name). On a parse
// error the message is also written alone to standard output, and the
// process exits with status 255. Returns only after help was printed.
void Execute(const std::vector<std::string>& args);

}  // namespace zelvar::cmd
