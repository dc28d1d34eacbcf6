// The wall clock in nanoseconds since the Unix epoch, the time base of
// client connections' activity times.
#pragma once

#include <cstdint>
#include <ctime>

namespace zelvar::proxy {

inline int64_t WallClockNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace zelvar::proxy
