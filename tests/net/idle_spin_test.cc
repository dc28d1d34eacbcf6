#include "net/idle_spin.h"

#include <gtest/gtest.h>

namespace zelvar::net {
namespace {

constexpr int64_t kBudget = 1000;
constexpr int64_t kNow = 1000000000;

// Asks for budgets at `now` until one is granted; returns how many asks
// that took, -1 when none was.
int AsksUntilProbe(IdleSpin* spin, int64_t now = kNow) {
  for (int asks = 1; asks <= 2 * IdleSpin::kMaxProbeEvery; ++asks) {
    if (spin->Budget(now) != 0) return asks;
  }
  return -1;
}

// A policy that has found traffic and polls on every wait.
IdleSpin Polling() {
  IdleSpin spin(kBudget);
  AsksUntilProbe(&spin);
  spin.Polled(true);
  return spin;
}

TEST(IdleSpinTest, ANewLoopSleepsAndProbesOnceInAWhile) {
  IdleSpin spin(kBudget);
  EXPECT_FALSE(spin.CheckDue(kNow));  // nothing to check while sleeping
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kProbeEvery);
  spin.Polled(false);  // the probe missed: keep sleeping
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kProbeEvery);
}

TEST(IdleSpinTest, PollsWhileItFindsEventsAndStopsAfterMissesInARow) {
  IdleSpin spin = Polling();
  for (int i = 0; i < 10 * IdleSpin::kMissesToStop + 1; ++i) {
    ASSERT_EQ(spin.Budget(kNow), kBudget);
    // Fewer misses in a row than the limit do not stop polling.
    spin.Polled(i % IdleSpin::kMissesToStop != 1);
  }
  for (int i = 0; i < IdleSpin::kMissesToStop; ++i) {
    ASSERT_EQ(spin.Budget(kNow), kBudget);
    spin.Polled(false);
  }
  EXPECT_EQ(spin.Budget(kNow), 0);
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kProbeEvery - 1);
  spin.Polled(true);  // the probe caught traffic again
  EXPECT_EQ(spin.Budget(kNow), kBudget);
}

TEST(IdleSpinTest, FrequentPreemptionsTurnPollingOffForAWhile) {
  IdleSpin spin = Polling();
  const int64_t period = IdleSpin::kCheckPeriodNs;
  ASSERT_TRUE(spin.CheckDue(kNow));
  spin.Preemptions(kNow, 100);  // the first count is only a baseline
  EXPECT_FALSE(spin.CheckDue(kNow + period - 1));
  ASSERT_TRUE(spin.CheckDue(kNow + period));
  spin.Preemptions(kNow + period, 100 + IdleSpin::kMaxPreemptions);  // a quiet CPU
  EXPECT_EQ(spin.Budget(kNow + period), kBudget);

  const int64_t shared = kNow + 2 * period;
  spin.Preemptions(shared, 100 + 2 * IdleSpin::kMaxPreemptions + 1);
  EXPECT_EQ(AsksUntilProbe(&spin, shared), -1);  // not even probes
  EXPECT_EQ(AsksUntilProbe(&spin, shared + IdleSpin::kBackOffNs - 1), -1);
  // Afterwards the loop finds its way back through a probe.
  EXPECT_GT(AsksUntilProbe(&spin, shared + IdleSpin::kBackOffNs), 0);
  spin.Polled(true);
  EXPECT_EQ(spin.Budget(shared + IdleSpin::kBackOffNs), kBudget);
  // Preemptions counted while polling was off do not count against it.
  ASSERT_TRUE(spin.CheckDue(shared + IdleSpin::kBackOffNs));
  spin.Preemptions(shared + IdleSpin::kBackOffNs, 1000);
  EXPECT_EQ(spin.Budget(shared + IdleSpin::kBackOffNs), kBudget);
}

}  // namespace
}  // namespace zelvar::net

namespace zelvar::net {
namespace {

TEST(IdleSpinTest, WaitingForTheCpuTurnsPollingOffForAWhile) {
  IdleSpin spin = Polling();
  const int64_t period = IdleSpin::kCheckPeriodNs;
  ASSERT_TRUE(spin.CheckDue(kNow));
  spin.Preemptions(kNow, 0, 5000000);  // baseline
  ASSERT_TRUE(spin.CheckDue(kNow + period));
  spin.Preemptions(kNow + period, 0, 5000000 + IdleSpin::kMaxRunDelayNs);  // at the limit
  EXPECT_EQ(spin.Budget(kNow + period), kBudget);
  ASSERT_TRUE(spin.CheckDue(kNow + 2 * period));
  spin.Preemptions(kNow + 2 * period, 0, 5000000 + 2 * IdleSpin::kMaxRunDelayNs + 1);
  EXPECT_EQ(AsksUntilProbe(&spin, kNow + 2 * period), -1);
  // Where the system does not tell, preemptions alone decide.
  IdleSpin blind = Polling();
  blind.Preemptions(kNow, 0, -1);
  blind.Preemptions(kNow + period, 0, -1);
  EXPECT_EQ(blind.Budget(kNow + period), kBudget);
}

}  // namespace
}  // namespace zelvar::net

namespace zelvar::net {
namespace {

TEST(IdleSpinTest, PollsThatWaitLongerThanAWakeUpCostsStopAndProbesDecideAgain) {
  IdleSpin spin(50000);
  AsksUntilProbe(&spin);
  spin.Polled(true, 1000);  // traffic found at once: polling
  ASSERT_EQ(spin.Budget(kNow), 50000);
  // Events keep coming, but each after a gap longer than a wake-up costs.
  int polls = 0;
  while (spin.Budget(kNow) != 0 && polls < 100) {
    spin.Polled(true, 3 * IdleSpin::kWorthNs);
    ++polls;
  }
  EXPECT_LT(polls, 10);
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kProbeEvery - 1);
  // Slow probes keep it sleeping and come ever more rarely.
  spin.Polled(true, 3 * IdleSpin::kWorthNs);
  EXPECT_EQ(spin.Budget(kNow), 0);
  EXPECT_EQ(AsksUntilProbe(&spin), 2 * IdleSpin::kProbeEvery - 1);
  for (int i = 0; i < 10; ++i) {
    spin.Polled(true, 3 * IdleSpin::kWorthNs);
    AsksUntilProbe(&spin);
  }
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kMaxProbeEvery);
  spin.Polled(true, 500);  // dense traffic again: polling resumes
  EXPECT_EQ(spin.Budget(kNow), 50000);
  // Quick finds keep it on.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(spin.Budget(kNow), 50000);
    spin.Polled(true, IdleSpin::kWorthNs / 4);
  }
}

}  // namespace
}  // namespace zelvar::net
