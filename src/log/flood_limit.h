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
// The window's state is made by the first line written, so a source that
// never writes one (an idle proxy) holds only where its lines go.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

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
  // Writes through `logger`, which outlives the log (its owner's); `msg` is
  // not copied either: it names a text that outlives the log (a literal).
  FloodLimitedLog(const Logger* logger, Level level, std::string_view msg);
  // Moved only before it is used: not while another thread writes.
  FloodLimitedLog(FloodLimitedLog&& other) noexcept;
  FloodLimitedLog& operator=(FloodLimitedLog&& other) noexcept;

  void Write(std::initializer_list<Field> fields) const;
  // Write at a given time on the steady clock (nanoseconds); for tests.
  void WriteAt(int64_t steady_now_ns, std::initializer_list<Field> fields) const;

  struct State;

 private:
  bool enabled() const { return logger_ != nullptr && logger_->Enabled(level_); }
  // The window's state, made on first use.
  State& state() const;

  const Logger* logger_ = nullptr;
  std::string_view msg_;
  Level level_ = Level::kDebug;
  // Set once `state_` is made; `state_` is not changed after that. The
  // flusher shares the state, so a count still pending when the log goes
  // away comes out all the same.
  mutable std::atomic<bool> made_{false};
  mutable std::shared_ptr<State> state_;
};

}  // namespace zelvar::log
