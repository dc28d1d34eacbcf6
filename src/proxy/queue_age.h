// QueueAge: whether a datagram has waited longer than a proxy's
// maxQueueDelay, from its kernel receive time stamp. The kernel stamps
// datagrams with the wall clock, which can be stepped; an age that a step
// made up must drop nothing:
// - a negative age (the clock went back) drops nothing;
// - an age beyond kMaxPlausibleNs (a step forward larger than any real
//   wait) drops nothing;
// - after a step is seen (wall clock minus monotonic clock moved between
//   two batches), no age counts until the datagrams stamped before it have
//   been read: for twice the bound, the longest they can still be queued
//   while the check is working.
// Plain value, used by the proxy's loop thread.
#pragma once

#include <cstdint>

namespace zelvar::proxy {

class QueueAge {
 public:
  // Ages beyond this are clock steps, not waiting.
  static constexpr int64_t kMaxPlausibleNs = 60'000'000'000;
  // Wall clock minus monotonic clock may drift by this between two batches
  // without counting as a step (clock reads are not simultaneous).
  static constexpr int64_t kStepToleranceNs = 1'000'000;

  explicit QueueAge(int64_t boundNs = 0)
      : bound_(boundNs),
        afterStep_(boundNs > kMaxPlausibleNs / 2 ? kMaxPlausibleNs : 2 * boundNs) {}

  // Once per batch, before Expired: both clocks, read now.
  void Begin(int64_t realtimeNs, int64_t monotonicNs) {
    const int64_t offset = realtimeNs - monotonicNs;
    if (haveOffset_) {
      const int64_t moved = offset > offset_ ? offset - offset_ : offset_ - offset;
      if (moved > kStepToleranceNs) trustFrom_ = monotonicNs + afterStep_;
    }
    offset_ = offset;
    haveOffset_ = true;
    trusted_ = monotonicNs >= trustFrom_;
    now_ = realtimeNs;
  }

  // The datagram the kernel stamped `arrivedRealtimeNs` waited too long.
  bool Expired(int64_t arrivedRealtimeNs) const {
    if (!trusted_ || bound_ <= 0) return false;
    // Both are wall-clock nanoseconds since 1970, far from overflowing
    // when subtracted.
    const int64_t age = now_ - arrivedRealtimeNs;
    return age > bound_ && age <= kMaxPlausibleNs;
  }

 private:
  int64_t bound_;
  int64_t afterStep_;  // how long ages are not trusted after a step
  int64_t now_ = 0;
  int64_t offset_ = 0;
  bool haveOffset_ = false;
  bool trusted_ = true;
  int64_t trustFrom_ = INT64_MIN;
};

}  // namespace zelvar::proxy
