// WatchFileSupervisor: watches the `roomId` value of the watch file that the
// launching process writes, and ends the process when it changes, when it is
// missing at start, or some time after the file became unreadable. The
// pause, the countdown, the clock and the exit are injectable so that the
// rules can be tested without ending the test process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/logger.h"

namespace zelvar::proxy {

// What a live upgrade hands over: the room read at start and a running
// countdown with the activity it runs from.
struct WatchFileState {
  std::string roomId;
  bool counting = false;
  std::chrono::system_clock::time_point lastActivity;
};

struct WatchFileSupervisorOptions {
  using Clock = std::chrono::system_clock;

  // A process an upgrade started goes on from the old one's state instead
  // of reading the room anew (null: a plain start).
  std::shared_ptr<const WatchFileState> inherited;

  // Pause between two checks, and between two looks at the countdown.
  std::chrono::nanoseconds interval = std::chrono::seconds(3);
  // How long after the last check the countdown ends the process.
  std::chrono::nanoseconds countdown = std::chrono::seconds(120);
  // The wall clock.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Ends the process with the status. The default never returns; a test's
  // may return, and Run then returns the status instead of going on.
  std::function<void(int status)> exit = [](int status) { std::_Exit(status); };
};

class WatchFileSupervisor {
 public:
  // The key whose value is watched, in the default section.
  static constexpr const char* kKey = "roomId";

  WatchFileSupervisor(log::Logger logger, std::string envFile,
                      WatchFileSupervisorOptions options = {});
  WatchFileSupervisor(const WatchFileSupervisor&) = delete;
  WatchFileSupervisor& operator=(const WatchFileSupervisor&) = delete;

  // Loads the file, then checks it until an exit rule applies and calls the
  // exit function. Returns the status handed to an exit function that
  // returned, or nothing when Stop ended the loop first.
  std::optional<int> Run();

  // Makes Run return at its next pause; for tests. Thread-safe.
  void Stop();

  // The state as it is now, for a live upgrade; nothing before the room
  // was read. Thread-safe.
  std::optional<WatchFileState> State();

 private:
  std::optional<int> Countdown(WatchFileSupervisorOptions::Clock::time_point lastActivity);
  int Exit(int status);
  // Waits one interval; false when Stop was called.
  bool Pause();

  log::Logger logger_;
  std::string envFile_;
  WatchFileSupervisorOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::optional<WatchFileState> state_;  // under mu_
};

}  // namespace zelvar::proxy
