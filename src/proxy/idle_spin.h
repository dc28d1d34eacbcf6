// When the event loop polls for its next events before it goes to sleep.
// Waking a sleeping thread costs a context switch on its CPU and an
// inter-processor interrupt on the waker's; under steady traffic, where the
// next datagram comes within microseconds, polling for it is cheaper for
// both sides. Polling stays on while it keeps finding events and goes off
// after a few misses in a row, so an idle or lightly used proxy sleeps at
// once; while it is off, one wait in kProbeEvery polls again to notice
// traffic picking up.
#pragma once

#include <cstdint>

namespace zelvar::proxy {

class IdleSpin {
 public:
  static constexpr int64_t kBudgetNs = 50000;  // longest poll before sleeping
  static constexpr int kMissesToStop = 3;
  static constexpr int kProbeEvery = 64;

  explicit IdleSpin(int64_t budget_ns = kBudgetNs) : budget_(budget_ns) {}

  // How long the next wait polls before it sleeps; 0: it sleeps at once.
  int64_t Budget() {
    if (misses_ < kMissesToStop) return budget_;
    if (++sleeps_ < kProbeEvery) return 0;
    sleeps_ = 0;
    return budget_;
  }

  // Reports whether polling found the events of the wait that Budget()
  // was asked for (false when it slept, or did not poll).
  void Polled(bool found) {
    if (found) {
      misses_ = 0;
    } else if (misses_ < kMissesToStop) {
      ++misses_;
    }
  }

 private:
  int64_t budget_;
  int misses_ = kMissesToStop;  // a new loop sleeps until traffic shows
  int sleeps_ = 0;
};

}  // namespace zelvar::proxy
