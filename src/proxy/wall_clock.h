// The proxy's clocks in nanoseconds: the wall clock (since the Unix epoch),
// the time base of client connections' activity times, and the monotonic
// clock that times the event loop's polling.
#pragma once

#include <cstdint>
#include <ctime>

namespace zelvar::proxy {

inline int64_t WallClockNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Longest period a proxy waits between two runs of its timers or its
// re-resolver (about 3 years); longer settings are treated as this long,
// which keeps clock arithmetic far from overflow.
inline constexpr int64_t kMaxPeriodNs = 100000000000000000;

}  // namespace zelvar::proxy
