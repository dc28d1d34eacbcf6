// The relay's clock in nanoseconds: the monotonic clock, which a change of
// the system time does not move. Client connections' activity times, the
// loops' timers and their polling run on it.
#pragma once

#include <cstdint>
#include <ctime>

namespace zelvar::net {

// The system time, for comparing with the kernel's receive time stamps,
// which are taken on it. A step of the system time makes a datagram look
// older or younger than it is (proxy/queue_age.h allows for that).
inline int64_t RealtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time the calling thread has used (a system call, not the vDSO:
// for measures taken now and then, not per datagram).
inline int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Longest period a proxy waits between two runs of its timers or its
// re-resolver (about 3 years); longer settings are treated as this long,
// which keeps clock arithmetic far from overflow.
inline constexpr int64_t kMaxPeriodNs = 100000000000000000;

}  // namespace zelvar::net
