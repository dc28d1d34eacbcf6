// Successor: the process a live upgrade starts to take over from this one.
// It runs the executable file this process was started from, as resolved
// when it started (so a file put at that path since, by a package upgrade,
// is what runs), with the same arguments and environment, and one more
// variable naming its end of the handover channel (the one descriptor it
// inherits beyond the standard ones). Until the upgrade succeeds this
// process may end it: a failed upgrade kills it by its pid and reaps it.
//
// Used by one thread at a time (the upgrade's); Launch::Current is taken
// by the main thread at start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "upgrade/handover_channel.h"

namespace zelvar::upgrade {

// How this process was started.
struct Launch {
  std::string executable;         // a path, resolved at start
  std::vector<std::string> args;  // argv, argv[0] included

  // This process's: /proc/self/exe read now, and `argv`.
  static Launch Current(int argc, char** argv);
};

class Successor {
 public:
  Successor() = default;
  ~Successor();  // ends a process not taken over
  Successor(const Successor&) = delete;
  Successor& operator=(const Successor&) = delete;

  // Starts `launch` with this process's environment (`environ`) and the
  // channel's variable. Fails when the file cannot be run (missing, not
  // executable) or the channel cannot be made.
  Status Start(const Launch& launch);

  pid_t pid() const { return pid_; }
  HandoverChannel& channel() { return channel_; }

  // Waits for the successor's first message by `deadline` (monotonic
  // nanoseconds): one Hello of this version naming its own pid. Another
  // version, garbage, an exit or silence fail.
  Status AwaitHello(int64_t deadline);
  // Receives the next records by `deadline`; a Refusal fails with its text.
  Status Receive(int64_t deadline, std::vector<Record>* out);

  // The upgrade went through: the successor is no longer this process's to end.
  void Release();
  // Kills the successor (SIGKILL, by its pid) and reaps it. No-op once
  // released or ended.
  void End();
  // Whether the successor has exited (reaped now if so), with its status.
  bool Exited(int* status);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // once reaped
  HandoverChannel channel_;
};

}  // namespace zelvar::upgrade
