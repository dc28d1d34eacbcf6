#include "net/wait_batching.h"

#include <gtest/gtest.h>

namespace zelvar::net {
namespace {

constexpr int64_t kStart = 1000000000;

// The loop thread's CPU time, as the tests make it pass.
int64_t fakeCpu = 0;
int64_t FakeCpu() { return fakeCpu; }

// What a completion costs the loop's CPU, sleeping plainly or holding out:
// by default holding halves it (fewer wake-ups per datagram).
struct Costs {
  int64_t plainNs = 10000;
  int64_t heldNs = 5000;
};

// Drives a batching policy through time as a loop would: each sleep
// brings `perSleep` completions, and sleeps come every `gapNs`. The rate
// of completions may depend on whether the sleeps hold out, as it does
// where senders wait for their answers.
class Loop {
 public:
  int64_t now = kStart;
  WaitBatching batching{HoldLimit{}, &FakeCpu};

  // Sleeps for `ns` of loop time, bringing `plain` completions per sleep
  // while sleeping plainly and `held` while holding out, each costing
  // CPU as `costs` says; returns how many of the sleeps held out.
  int Run(int64_t ns, unsigned plain, unsigned held, Costs costs = {}, int64_t gapNs = 1000000) {
    int holds = 0;
    for (const int64_t end = now + ns; now < end; now += gapNs) {
      const bool hold = batching.Hold(now);
      holds += hold ? 1 : 0;
      const unsigned completions = hold ? held : plain;
      fakeCpu += completions * (hold ? costs.heldNs : costs.plainNs);
      batching.Reaped(completions);
      batching.Slept(completions);
    }
    return holds;
  }
};

TEST(WaitBatchingTest, KeepsHoldingOutOnlyWhereItDoesNotSlowWhatComesInAndSavesCpu) {
  struct Case {
    const char* name;
    unsigned plain, held;  // completions per sleep (1 ms apart)
    Costs costs;           // CPU per completion
    bool keeps;
  };
  const Case cases[] = {
      {"traffic at its own pace (game clients)", 10, 10, {}, true},
      {"within the tolerance", 20, 17, {}, true},
      {"senders waiting for their answers", 20, 10, {}, false},
      {"just past the tolerance", 20, 16, {}, false},
      {"too little traffic to be worth it", 1, 1, {}, false},
      {"a saving just large enough", 10, 10, {10000, 8500}, true},
      {"a saving too small for the wait", 10, 10, {10000, 9000}, false},
      {"holding costs more than it saves", 10, 10, {10000, 11000}, false},
      {"fewer completions, each cheaper enough", 20, 18, {10000, 8000}, true},
  };
  for (const Case& c : cases) {
    Loop loop;
    loop.Run(2 * WaitBatching::kMeasureNs + 2000000, c.plain, c.held, c.costs);
    EXPECT_EQ(loop.batching.holding(), c.keeps) << c.name;
    // Until the next measure every sleep after work holds out, or none.
    const int sleeps = 100;
    EXPECT_EQ(loop.Run(sleeps * 1000000, c.plain, c.held, c.costs), c.keeps ? sleeps : 0)
        << c.name;
  }
}

TEST(WaitBatchingTest, MeasuresAgainAfterItSettled) {
  Loop loop;
  loop.Run(2 * WaitBatching::kMeasureNs + 2000000, 20, 20);
  ASSERT_TRUE(loop.batching.holding());
  // The traffic turns into senders that wait: the next measure sees it.
  loop.Run(WaitBatching::kSettleNs + 3 * WaitBatching::kMeasureNs, 20, 5);
  EXPECT_FALSE(loop.batching.holding());
  // And back.
  loop.Run(WaitBatching::kSettleNs + 3 * WaitBatching::kMeasureNs, 20, 20);
  EXPECT_TRUE(loop.batching.holding());
}

TEST(WaitBatchingTest, ASleepThatEndedWithNothingMakesTheNextPlain) {
  Loop loop;
  loop.Run(2 * WaitBatching::kMeasureNs + 2000000, 20, 20);
  ASSERT_TRUE(loop.batching.holding());
  // Only the first sleep after work holds out; once one ends with nothing
  // (an idle loop woken by its timers), the next ones are plain.
  EXPECT_EQ(loop.Run(10000000, 0, 0), 1);
  loop.batching.Slept(3);
  EXPECT_TRUE(loop.batching.Hold(loop.now));
  // A long idle spell measures too little traffic to hold out for.
  loop.Run(3 * WaitBatching::kSettleNs, 0, 0);
  EXPECT_FALSE(loop.batching.holding());
}

// Where the machine makes holding out cheap or dear can change (other
// work on the CPU, a host under load): the next measure follows it.
TEST(WaitBatchingTest, FollowsWhatHoldingSavesFromMeasureToMeasure) {
  Loop loop;
  loop.Run(2 * WaitBatching::kMeasureNs + 2000000, 20, 20);
  ASSERT_TRUE(loop.batching.holding());
  loop.Run(WaitBatching::kSettleNs + 3 * WaitBatching::kMeasureNs, 20, 20, {10000, 10000});
  EXPECT_FALSE(loop.batching.holding());
  loop.Run(WaitBatching::kSettleNs + 3 * WaitBatching::kMeasureNs, 20, 20);
  EXPECT_TRUE(loop.batching.holding());
}

// A limit that allows no hold (ZELVAR_HOLD_US=0, or too short for a
// batch of two) keeps every sleep plain, however much holding would save.
TEST(WaitBatchingTest, ALimitThatAllowsNoHoldKeepsEverySleepPlain) {
  for (const int64_t micros : {int64_t{0}, int64_t{HoldLimit::kMicrosPerCompletion}}) {
    Loop loop;
    loop.batching = WaitBatching(HoldLimit::ForMicros(micros), &FakeCpu);
    EXPECT_EQ(loop.Run(2 * WaitBatching::kSettleNs, 20, 20), 0) << micros;
    EXPECT_FALSE(loop.batching.holding()) << micros;
  }
}

}  // namespace
}  // namespace zelvar::net
