// The short usage message of the program, for a command line that selects
// neither launch mode completely (no argument, or launcher mode with fewer
// than two arguments).
#pragma once

#include <string_view>

namespace zelvar::cmd {

// Exit status for an incomplete command line.
inline constexpr int kUsageExitStatus = 2;

std::string_view EntryUsage();

// Writes EntryUsage() to standard error and exits with kUsageExitStatus.
[[noreturn]] void ExitWithEntryUsage();

}  // namespace zelvar::cmd
