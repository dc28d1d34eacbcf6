#include "proxy/idle_spin.h"

#include <gtest/gtest.h>

namespace zelvar::proxy {
namespace {

constexpr int64_t kBudget = 1000;

// Asks for budgets until one is granted; returns how many asks that took.
int AsksUntilProbe(IdleSpin* spin) {
  for (int asks = 1; asks <= 10 * IdleSpin::kProbeEvery; ++asks) {
    if (spin->Budget() != 0) return asks;
  }
  return -1;
}

TEST(IdleSpinTest, ANewLoopSleepsAndProbesOnceInAWhile) {
  IdleSpin spin(kBudget);
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kProbeEvery);
  spin.Polled(false);  // the probe missed: keep sleeping
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kProbeEvery);
}

TEST(IdleSpinTest, PollsWhileItFindsEventsAndStopsAfterMissesInARow) {
  IdleSpin spin(kBudget);
  AsksUntilProbe(&spin);
  spin.Polled(true);  // traffic: poll every wait
  for (int i = 0; i < 10 * IdleSpin::kMissesToStop + 1; ++i) {
    ASSERT_EQ(spin.Budget(), kBudget);
    // Fewer misses in a row than the limit do not stop polling.
    spin.Polled(i % IdleSpin::kMissesToStop != 1);
  }
  for (int i = 0; i < IdleSpin::kMissesToStop; ++i) {
    ASSERT_EQ(spin.Budget(), kBudget);
    spin.Polled(false);
  }
  EXPECT_EQ(spin.Budget(), 0);
  EXPECT_EQ(AsksUntilProbe(&spin), IdleSpin::kProbeEvery - 1);
  spin.Polled(true);  // the probe caught traffic again
  EXPECT_EQ(spin.Budget(), kBudget);
}

}  // namespace
}  // namespace zelvar::proxy
