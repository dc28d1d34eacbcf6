// QueueAge: whether a datagram has waited too long, from its kernel receive
// time stamp, for a proxy with maxQueueDelay. One per queue the proxy reads
// (its listener; its upstream-facing sockets together).
//
// Two rules:
// - the bound: a datagram that waited longer than maxQueueDelay is dropped;
// - overload (where asked for): the queue is taken to be overloaded once a datagram waited
//   beyond the bound, or once every datagram read has waited at least a
//   quarter of the bound (the target) for five times the bound. While it
//   is, anything older than the target is dropped, which holds the queue at
//   the target instead of at the bound; it ends when nothing had to be
//   dropped for five times the bound. A burst that stays within the bound
//   and drains within five times the bound passes whole.
//
// The kernel stamps datagrams with the wall clock, which can be stepped; an
// age that a step made up must drop nothing:
// - a negative age (the clock went back) drops nothing;
// - an age beyond kMaxPlausibleNs (a step forward larger than any real
//   wait) drops nothing;
// - after a step is seen (wall clock minus monotonic clock moved between
//   two batches), no age counts until the datagrams stamped before it have
//   been read: for twice the bound, the longest they can still be queued
//   while the check is working.
// Ages that are not trusted also leave the standing-queue state alone.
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
  // The target is the bound divided by this; a queue stands once ages have
  // stayed at or above the target for the bound times kStandingFactor.
  static constexpr int64_t kTargetDivisor = 4;
  static constexpr int64_t kStandingFactor = 5;

  // With holdOverloaded false only the bound applies.
  explicit QueueAge(int64_t boundNs = 0, bool holdOverloaded = true)
      : bound_(boundNs),
        holdOverloaded_(holdOverloaded),
        target_(boundNs / kTargetDivisor),
        standingAfter_(Scaled(boundNs, kStandingFactor)),
        afterStep_(Scaled(boundNs, 2)) {}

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
    mono_ = monotonicNs;
    longestNs_ = 0;
  }

  // The datagram the kernel stamped `arrivedRealtimeNs` waited too long.
  // Each datagram read is passed once, in the order read: its age also
  // tells whether the queue stands.
  bool Expired(int64_t arrivedRealtimeNs) {
    if (!trusted_ || bound_ <= 0) return false;
    // Both are wall-clock nanoseconds since 1970, far from overflowing
    // when subtracted.
    const int64_t age = now_ - arrivedRealtimeNs;
    if (age < 0 || age > kMaxPlausibleNs) return false;
    if (age > longestNs_) longestNs_ = age;
    if (!holdOverloaded_) return age > bound_;
    // Nothing read for a while: whatever queue there was is not the one
    // the last datagrams saw.
    if (mono_ - lastRead_ > standingAfter_) {
      standing_ = false;
      aboveSince_ = kNotAbove;
    }
    lastRead_ = mono_;
    if (standing_ && mono_ - lastDrop_ >= standingAfter_) {
      standing_ = false;  // nothing had to be dropped for a while
      aboveSince_ = kNotAbove;
    }
    if (!standing_) {
      if (age < target_) {
        aboveSince_ = kNotAbove;
        return false;
      }
      if (aboveSince_ == kNotAbove) aboveSince_ = mono_;
      if (age <= bound_ && mono_ - aboveSince_ < standingAfter_) return false;
      standing_ = true;  // beyond the bound, or at the target for too long
      lastDrop_ = mono_;
    }
    if (age <= target_) return false;
    lastDrop_ = mono_;
    return true;
  }

  // Whether the queue is taken to be overloaded (held at the target).
  bool standing() const { return standing_; }
  // The longest trusted age passed to Expired since Begin.
  int64_t longestNs() const { return longestNs_; }

 private:
  static constexpr int64_t kNotAbove = INT64_MIN;

  // bound × factor, kept below kMaxPlausibleNs (bounds come from settings).
  static int64_t Scaled(int64_t boundNs, int64_t factor) {
    return boundNs > kMaxPlausibleNs / factor ? kMaxPlausibleNs : factor * boundNs;
  }

  int64_t bound_;
  bool holdOverloaded_;
  int64_t target_;
  int64_t standingAfter_;  // how long ages at or above target_ mean a standing queue
  int64_t afterStep_;      // how long ages are not trusted after a step
  int64_t now_ = 0;
  int64_t mono_ = 0;
  int64_t offset_ = 0;
  bool haveOffset_ = false;
  bool trusted_ = true;
  int64_t trustFrom_ = INT64_MIN;
  bool standing_ = false;
  int64_t aboveSince_ = kNotAbove;  // monotonic ns since ages stayed at or above target_
  int64_t lastDrop_ = 0;            // monotonic ns of the last drop while standing
  int64_t lastRead_ = 0;            // monotonic ns of the last trusted age
  int64_t longestNs_ = 0;
};

}  // namespace zelvar::proxy
