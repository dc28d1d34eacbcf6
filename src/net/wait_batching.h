// Whether the io_uring loop's next sleep holds out for a batch of
// completions.
// On a loop that serves many quiet sockets (many rooms of a few players,
// or many clients at a game's tick rate) datagrams arrive one by one, and
// waking the loop for each costs more than the datagram's own work: the
// context switch, the scheduler on both CPUs, the return to user space.
// The ring can let the kernel wake the loop only once a batch of sockets
// have something, or once the hold's time has passed (net/hold_limit.h):
// a datagram then waits at most that much more in the loop, and the loop
// wakes once for several.
//
// Holding out pays where datagrams keep coming at their own pace, as game
// clients send at their tick rate. Where senders wait for their answers
// (one client with a window of requests), holding the answers back slows
// the senders down by as much: fewer wake-ups, but fewer round trips too.
// So the loop measures which it serves: kMeasureNs of plain sleeps, then
// as long holding out, comparing how many completions each brought in and
// the loop thread's CPU time per completion. Holding is kept (for
// kSettleNs, then measured again) only where it brought in at least
// kKeepPercent as many, and saved at least kMinSavingPercent of the CPU
// per completion: what a wake-up costs depends on the machine (on one
// virtual machine holding 150 µs saved 35 to 41 % on these loads, on
// another nothing to 26 %), and a hold that saves little only adds its
// wait to every datagram. And only where the plain period had at least
// kMinCompletions, below which wake-ups cost too little to matter. An idle
// loop never holds out: a sleep that ended with nothing to report starts
// the next one plain.
#pragma once

#include <cstdint>

#include "net/clock.h"
#include "net/hold_limit.h"

namespace zelvar::net {

class WaitBatching {
 public:
  // The loop thread's CPU time in nanoseconds (replaced in tests).
  using CpuClock = int64_t (*)();
  static constexpr int64_t kMeasureNs = 20000000;
  static constexpr int64_t kSettleNs = 1000000000;
  static constexpr int64_t kMinCompletions = 100;
  static constexpr int64_t kKeepPercent = 85;
  static constexpr int64_t kMinSavingPercent = 15;

  explicit WaitBatching(HoldLimit limit = {}, CpuClock cpu = &ThreadCpuNanos)
      : limit_(limit), cpu_(cpu) {}

  // Whether the sleep starting at `now` (monotonic ns) holds out, for
  // limit().batch sockets' completions or limit().ns, rather than waking
  // at the first. Never under a limit that allows no hold.
  bool Hold(int64_t now) {
    if (limit_.ns <= 0 || limit_.batch <= 1) return false;
    if (phaseStart_ < 0 || (phase_ == Phase::kSettled && now - phaseStart_ >= kSettleNs)) {
      Start(Phase::kPlain, now, cpu_());
    } else if (phase_ != Phase::kSettled && now - phaseStart_ >= kMeasureNs) {
      const int64_t took = now - phaseStart_;
      const int64_t cpuNow = cpu_();  // ends this phase and starts the next
      const int64_t used = cpuNow - cpuStart_;
      if (phase_ == Phase::kPlain) {
        plainCount_ = count_;
        plainTook_ = took;
        plainUsed_ = used;
        Start(plainCount_ >= kMinCompletions ? Phase::kHolding : Phase::kSettled, now, cpuNow);
        holding_ = false;
      } else {
        // Rates compared by cross-multiplying in 128 bits: a phase lasts
        // as long as the loop did not sleep, so its count and time have no
        // useful bound.
        __extension__ using Wide = __int128;
        const bool keepsPace =
            Wide{count_} * plainTook_ * 100 >= Wide{plainCount_} * took * kKeepPercent;
        // CPU per completion held against plain: used / count_ at most
        // (100 - kMinSavingPercent) % of plainUsed_ / plainCount_.
        const bool saves = Wide{used} * plainCount_ * 100 <=
                           Wide{plainUsed_} * count_ * (100 - kMinSavingPercent);
        holding_ = keepsPace && saves;
        Start(Phase::kSettled, now, cpuNow);
      }
    }
    if (!busy_) return false;
    return phase_ == Phase::kHolding || (phase_ == Phase::kSettled && holding_);
  }

  // Every wait's completions (sleeping or not), counted for the measure.
  void Reaped(unsigned completions) { count_ += completions; }

  // Reports how many completions the last sleep ended with.
  void Slept(unsigned completions) { busy_ = completions > 0; }

  // Whether holding out was kept after the last measure.
  bool holding() const { return holding_; }

  const HoldLimit& limit() const { return limit_; }

 private:
  enum class Phase { kPlain, kHolding, kSettled };

  void Start(Phase phase, int64_t now, int64_t cpuNow) {
    phase_ = phase;
    phaseStart_ = now;
    count_ = 0;
    cpuStart_ = cpuNow;
  }

  HoldLimit limit_;
  CpuClock cpu_;

  Phase phase_ = Phase::kPlain;
  int64_t phaseStart_ = -1;  // -1: not started
  int64_t count_ = 0;        // completions since the phase started
  int64_t plainCount_ = 0;
  int64_t plainTook_ = 1;
  int64_t plainUsed_ = 0;  // CPU time of the plain phase
  int64_t cpuStart_ = 0;   // CPU time when the phase started
  bool holding_ = false;
  bool busy_ = false;  // the last sleep ended with something to do
};

}  // namespace zelvar::net
