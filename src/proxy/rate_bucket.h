// RateBucket: a token bucket kept as one time value (the generic cell rate
// algorithm): `rate` events a second on average, up to `burst` of them at
// once. One comparison and one store per event; no division on the way.
// Plain value, used by one thread.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zelvar::proxy {

struct RateSpec {
  int64_t interval = 0;   // nanoseconds between events at the average rate
  int64_t tolerance = 0;  // how far ahead of the average a burst may run

  // `perSecond` > 0, `burst` >= 1. Rates above one per nanosecond come out
  // unlimited (interval 0).
  static RateSpec Of(int64_t perSecond, int64_t burst) {
    RateSpec s;
    s.interval = 1000000000 / perSecond;
    // interval * (burst - 1) stays small: burst is at most a second's worth
    // or a handful (see the callers), so it cannot overflow.
    s.tolerance = s.interval * (std::max<int64_t>(burst, 1) - 1);
    return s;
  }
};

class RateBucket {
 public:
  // Takes one token at `now` (monotonic nanoseconds); false when empty.
  bool Take(int64_t now, const RateSpec& spec) {
    const int64_t t = std::max(tat_, now);
    if (t - now > spec.tolerance) return false;
    tat_ = t + spec.interval;
    return true;
  }
  // Whether the bucket is full again at `now`: forgetting it changes nothing.
  bool Full(int64_t now) const { return tat_ <= now; }
  // The state as one value, for a process that takes the session over.
  int64_t State() const { return tat_; }
  void Restore(int64_t state) { tat_ = state; }

 private:
  int64_t tat_ = 0;  // when the next event would be on time
};

}  // namespace zelvar::proxy
