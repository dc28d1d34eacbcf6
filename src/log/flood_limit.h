// FloodLimitedLog: a log line that outside traffic can cause once per
// datagram ("realLen incorrect", "upd proxy failed to dial"), held to
// kLinesPerWindow lines per one-second window for each source (one proxy)
// and message, so that a flood cannot fill the operator's disk.
//
// Lines beyond the limit are counted, not written. When their window ends
// one line with the same message, the logger's context fields and the
// field "suppressed" (how many were left out) is written: by the next call
// if it comes after the window, otherwise by a background flusher at the
// window's end, so the count comes out within about a second even when the
// flood stops. Within the limit a line is exactly what Logger would write.
//
// Thread-safe: Write may run on several threads at once (the peer unwraps
// on several threads). A call costs a clock read and an uncontended lock
// when nothing is suppressed, and nothing at all below the logger's level.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "log/field.h"
#include "log/level.h"
#include "log/logger.h"

namespace zelvar::log {

class FloodLimitedLog {
 public:
  static constexpr int kLinesPerWindow = 10;
  static constexpr int64_t kWindowNanos = 1000000000;

  // Writes nothing until assigned a real one.
  FloodLimitedLog() = default;
  FloodLimitedLog(Logger logger, Level level, std::string msg);

  void Write(std::initializer_list<Field> fields) const;
  // Write at a given time on the steady clock (nanoseconds); for tests.
  void WriteAt(int64_t steady_now_ns, std::initializer_list<Field> fields) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelvar::log
