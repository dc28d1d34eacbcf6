// When the event loop polls for its next events before it goes to sleep.
// Polling must pay for itself in the loop's own CPU.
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

#include <algorithm>
#include <cstdint>

namespace zelvar::net {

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
  // A poll pays for itself when it finds the next event sooner than going to
  // sleep and being woken would cost the loop's CPU (a few microseconds of
  // scheduler work each way). Where the polls of the recent past waited
  // longer than this on average (traffic with gaps of tens of
  // microseconds, such as one client waiting for each answer), polling
  // costs more CPU per datagram than it saves: the loop sleeps instead and
  // only probes now and then.
  static constexpr int64_t kWorthNs = 10000;
  // Probes that find events only slowly come ever more rarely, down to one
  // wait in kMaxProbeEvery, so that steady slow traffic does not pay for
  // them.
  static constexpr int kMaxProbeEvery = 1024;

  explicit IdleSpin(int64_t budget_ns = kBudgetNs) : budget_(budget_ns) {}

  // How long the wait that starts at `now` polls before it sleeps; 0: it
  // sleeps at once.
  int64_t Budget(int64_t now) {
    if (now < backOffUntil_) return 0;
    probing_ = false;
    if (misses_ < kMissesToStop) return budget_;
    if (++sleeps_ < probeEvery_) return 0;
    sleeps_ = 0;
    probing_ = true;
    return budget_;
  }

  // Reports whether polling found the events of the wait that Budget()
  // was asked for (false when it slept, or did not poll), and how long it
  // polled.
  void Polled(bool found, int64_t spentNs = 0) {
    // A probe starts the average afresh; otherwise recent polls weigh most.
    avgSpent_ = probing_ ? spentNs : avgSpent_ + (spentNs - avgSpent_) / 4;
    if (avgSpent_ > kWorthNs) {
      if (misses_ < kMissesToStop) {
        misses_ = kMissesToStop;  // too slow to pay: sleep, probe now and then
        checkedAt_ = -1;
      }
      if (probing_ && found) probeEvery_ = std::min(2 * probeEvery_, kMaxProbeEvery);
      return;
    }
    if (found) probeEvery_ = kProbeEvery;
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
  int64_t avgSpent_ = 0;  // recent polls' time until they found events (or gave up)
  bool probing_ = false;  // the current wait is a probe
  int probeEvery_ = kProbeEvery;
  int64_t backOffUntil_ = 0;
};

}  // namespace zelvar::net
