/*
 * Supplies the usage text and the exit that prints it.
 */
#include "cmd/entry_usage.h"

#include <cstdlib>
#include <iostream>

namespace zelvar::cmd {

// The view refers to a string literal, so it stays valid throughout.
std::string_view EntryUsage() {
  return "Usage:\n"
         "  zelvar start [flags]\n"
         "  zelvar <definitions as base64 JSON> <watch file>\n"
         "\n"
         "Run 'zelvar start --help' for the flags of start.\n";
}

void ExitWithEntryUsage() {
  std::cerr << EntryUsage() << std::flush;
  std::exit(kUsageExitStatus);
}

}  // namespace zelvar::cmd
