// Process entry: the first argument chooses the launch mode. Exactly
// "start" runs the command tree; anything else is launcher mode.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "cmd/entry_usage.h"
#include "cmd/root.h"
#include "cmd/safe_launch.h"
#include "cmd/upgrade.h"
#include "log/logger.h"

namespace {

// A log reader that goes away must not end the process: its writes fail and
// are counted instead. A standard descriptor closed at start is taken by
// /dev/null, so that no socket or file opened later takes its number and
// receives log lines.
void PrepareStandardDescriptors() {
  signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  PrepareStandardDescriptors();
  try {
    // What an upgrade runs again: this file as it is now, these arguments.
    zelvar::cmd::RememberLaunch(zelvar::upgrade::Launch::Current(argc, argv));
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
