// When the event loop polls for its next events before it goes to sleep.
// Waking a sleeping thread costs a context switch on its CPU and an
// inter-processor interrupt on the waker's; under steady traffic, where the
// next datagram comes within microseconds, polling for it is cheaper for
// both sides. Polling stays on while it keeps finding events and goes off
// after a few misses in a row, so an idle or lightly used proxy sleeps at
// once; while it is off, one wait in kProbeEvery polls again to notice
// traffic picking up. A loop that is preempted often, or that waits for
// its CPU behind other runnable threads, shares that CPU with other busy
// threads (other proxies' loops, the upstream, the clients): polling would
// take the CPU from them and cost more than the wake-ups it saves, so it
// stays off for a while.
#pragma once

#include <cstdint>

namespace zelvar::proxy {

class IdleSpin {
 public:
  static constexpr int64_t kBudgetNs = 50000;  // longest poll before sleeping
  static constexpr int kMissesToStop = 3;
  static constexpr int kProbeEvery = 64;
  // Preemptions and time spent waiting for the CPU are counted over
  // kCheckPeriodNs while polling; more than kMaxPreemptions, or more than
  // kMaxRunDelayNs of waiting (2 % of the period), turn polling off for
  // kBackOffNs.
  static constexpr int64_t kCheckPeriodNs = 50000000;
  static constexpr int64_t kMaxPreemptions = 5;
  static constexpr int64_t kMaxRunDelayNs = 1000000;
  static constexpr int64_t kBackOffNs = 1000000000;

  explicit IdleSpin(int64_t budget_ns = kBudgetNs) : budget_(budget_ns) {}

  // How long the wait that starts at `now` polls before it sleeps; 0: it
  // sleeps at once.
  int64_t Budget(int64_t now) {
    if (now < backOffUntil_) return 0;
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
      if (misses_ == kMissesToStop) checkedAt_ = -1;  // the next count starts afresh
    }
  }

  // Whether the loop should report its count of preemptions at `now`.
  bool CheckDue(int64_t now) const {
    return misses_ < kMissesToStop && (checkedAt_ < 0 || now - checkedAt_ >= kCheckPeriodNs);
  }

  // The thread's count of involuntary context switches so far, and the
  // time it has spent runnable but waiting for a CPU so far (-1 when the
  // system does not tell), at `now`.
  void Preemptions(int64_t now, int64_t total, int64_t runDelayNs = -1) {
    if (checkedAt_ >= 0 &&
        (total - preemptions_ > kMaxPreemptions ||
         (runDelayNs >= 0 && runDelay_ >= 0 && runDelayNs - runDelay_ > kMaxRunDelayNs))) {
      backOffUntil_ = now + kBackOffNs;
      misses_ = kMissesToStop;
      checkedAt_ = -1;
      return;
    }
    checkedAt_ = now;
    preemptions_ = total;
    runDelay_ = runDelayNs;
  }

 private:
  int64_t budget_;
  int misses_ = kMissesToStop;  // a new loop sleeps until traffic shows
  int sleeps_ = 0;
  int64_t checkedAt_ = -1;  // -1: no count to compare with
  int64_t preemptions_ = 0;
  int64_t runDelay_ = -1;
  int64_t backOffUntil_ = 0;
};

}  // namespace zelvar::proxy
