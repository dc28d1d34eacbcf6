#include "net/wait_batching.h"

#include <gtest/gtest.h>

namespace zelvar::net {
namespace {

constexpr int64_t kStart = 1000000000;

// Drives a batching policy through time as a loop would: each sleep
// brings `perSleep` completions, and sleeps come every `gapNs`. The rate
// of completions may depend on whether the sleeps hold out, as it does
// where senders wait for their answers.
class Loop {
 public:
  int64_t now = kStart;
  WaitBatching batching;

  // Sleeps for `ns` of loop time, bringing `plain` completions per sleep
  // while sleeping plainly and `held` while holding out; returns how many
  // of the sleeps held out.
  int Run(int64_t ns, unsigned plain, unsigned held, int64_t gapNs = 1000000) {
    int holds = 0;
    for (const int64_t end = now + ns; now < end; now += gapNs) {
      const bool hold = batching.Hold(now);
      holds += hold ? 1 : 0;
      const unsigned completions = hold ? held : plain;
      batching.Reaped(completions);
      batching.Slept(completions);
    }
    return holds;
  }
};

TEST(WaitBatchingTest, KeepsHoldingOutOnlyWhereItDoesNotSlowWhatComesIn) {
  struct Case {
    const char* name;
    unsigned plain, held;  // completions per sleep (1 ms apart)
    bool keeps;
  };
  const Case cases[] = {
      {"traffic at its own pace (game clients)", 10, 10, true},
      {"within the tolerance", 20, 17, true},
      {"senders waiting for their answers", 20, 10, false},
      {"just past the tolerance", 20, 16, false},
      {"too little traffic to be worth it", 1, 1, false},
  };
  for (const Case& c : cases) {
    Loop loop;
    loop.Run(2 * WaitBatching::kMeasureNs + 2000000, c.plain, c.held);
    EXPECT_EQ(loop.batching.holding(), c.keeps) << c.name;
    // Until the next measure every sleep after work holds out, or none.
    const int sleeps = 100;
    EXPECT_EQ(loop.Run(sleeps * 1000000, c.plain, c.held), c.keeps ? sleeps : 0) << c.name;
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

}  // namespace
}  // namespace zelvar::net
