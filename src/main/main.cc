// Process entry: the first argument chooses the launch mode. Exactly
// "start" runs the command tree; anything else is launcher mode.
#include <exception>
#include <string>
#include <vector>

#include "cmd/entry_usage.h"
#include "cmd/root.h"
#include "cmd/safe_launch.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    // The tree and its flags exist before dispatch, whichever mode follows.
    zelvar::cmd::RootCmd();
    if (args.size() < 2) zelvar::cmd::ExitWithEntryUsage();
    if (args[1] == "start") {
      zelvar::cmd::Execute(std::vector<std::string>(args.begin() + 1, args.end()));
      return 0;
    }
    zelvar::cmd::SafeLaunch(args);
  } catch (const std::exception& e) {
    // Start-up ran out of a resource (memory, threads): end like any other
    // start-up failure rather than aborting without a line.
    zelvar::log::Logger().Fatal("error", {zelvar::log::Err(e.what())});
  }
}
