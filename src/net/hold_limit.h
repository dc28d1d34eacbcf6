// HoldLimit: how long a busy io_uring loop may hold a completion back
// while it waits for others to wake for together (net/wait_batching.h).
// Holding longer saves more wake-ups and adds as much to each datagram's
// way through the relay: on 1,000 rooms of one client at 15 Hz, on one
// machine, holds of 150 and 500 µs took a sixth and more than half off the
// relay's CPU per round trip, and put 0.27 and 0.95 ms on its p50.
// Operators choose with ZELVAR_HOLD_US, in microseconds from 0 (never
// hold) to kMaxMicros.
#pragma once

#include <cstdint>

namespace zelvar::net {

struct HoldLimit {
  static constexpr int64_t kDefaultMicros = 150;
  static constexpr int64_t kMaxMicros = 2000;
  // A hold also ends once this many sockets have completions for every
  // kMicrosPerCompletion of it: a longer hold only matters where
  // completions come slower than that.
  static constexpr int64_t kMicrosPerCompletion = 150 / 8;

  int64_t ns = kDefaultMicros * 1000;                      // 0: never hold
  unsigned batch = kDefaultMicros / kMicrosPerCompletion;  // completions that end a hold early

  // The limit for `micros` (clamped to 0..kMaxMicros).
  static HoldLimit ForMicros(int64_t micros);
};

// The limit `setting` (the value of ZELVAR_HOLD_US) asks for: a whole
// number of microseconds from 0 to HoldLimit::kMaxMicros. Unset, empty or
// anything else gives the default; `valid` (if given) says whether the
// setting was used.
HoldLimit HoldLimitFor(const char* setting, bool* valid = nullptr);

// The process's limit, read from ZELVAR_HOLD_US on first use.
const HoldLimit& ProcessHoldLimit();

}  // namespace zelvar::net
