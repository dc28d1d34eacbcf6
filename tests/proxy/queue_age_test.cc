// The maxQueueDelay age check: real waits beyond the bound drop, an
// overloaded queue is held at the target while bursts pass, and ages made
// up by a stepped wall clock drop nothing.
#include "proxy/queue_age.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

namespace zelvar::proxy {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kWall = 1'765'000'000'000'000'000;  // a wall-clock time in 2025
constexpr int64_t kMono = 5'000'000'000'000;          // a monotonic time after boot

TEST(QueueAgeTest, OnlyPlausibleWaitsBeyondTheBoundExpire) {
  struct Case {
    const char* name;
    int64_t age;  // now minus the kernel's stamp
    bool expired;
  };
  const Case cases[] = {
      {"fresh", 1 * kMs, false},
      {"at the bound", 20 * kMs, false},
      {"just beyond", 20 * kMs + 1, true},
      {"a stalled second", 1000 * kMs, true},
      {"negative: the clock went back", -5000 * kMs, false},
      {"absurd: the clock jumped a day ahead", 86'400'000 * kMs, false},
      {"just within plausible", QueueAge::kMaxPlausibleNs, true},
  };
  for (const Case& c : cases) {
    QueueAge age(20 * kMs);
    age.Begin(kWall, kMono);
    EXPECT_EQ(age.Expired(kWall - c.age), c.expired) << c.name;
  }
}

TEST(QueueAgeTest, NoBoundNeverExpires) {
  QueueAge age;
  age.Begin(kWall, kMono);
  EXPECT_FALSE(age.Expired(kWall - 10'000 * kMs));
}

// A step of the wall clock between two batches: for twice the bound no age
// counts (datagrams stamped before the step may still be queued), then the
// check works again on the new clock.
TEST(QueueAgeTest, AfterAStepAgesAreNotTrustedForTwiceTheBound) {
  struct Case {
    const char* name;
    int64_t step;
  };
  for (const Case& c : {Case{"forward 5 s", 5000 * kMs}, Case{"back 5 s", -5000 * kMs},
                        Case{"forward 100 ms", 100 * kMs}}) {
    SCOPED_TRACE(c.name);
    QueueAge age(20 * kMs);
    age.Begin(kWall, kMono);
    const int64_t queuedAt = kWall - 1 * kMs;  // stamped before the step
    // Next batch 1 ms later, on a stepped wall clock.
    int64_t mono = kMono + 1 * kMs;
    int64_t wall = kWall + 1 * kMs + c.step;
    age.Begin(wall, mono);
    EXPECT_FALSE(age.Expired(queuedAt));
    EXPECT_FALSE(age.Expired(wall - 30 * kMs));
    // Still within twice the bound of the step.
    mono += 39 * kMs;
    wall += 39 * kMs;
    age.Begin(wall, mono);
    EXPECT_FALSE(age.Expired(wall - 30 * kMs));
    // Past it: real waits count again, on the stepped clock.
    mono += 2 * kMs;
    wall += 2 * kMs;
    age.Begin(wall, mono);
    EXPECT_TRUE(age.Expired(wall - 30 * kMs));
    EXPECT_FALSE(age.Expired(wall - 4 * kMs));
  }
}

// Clock reads a little apart, or slewed, are no step.
TEST(QueueAgeTest, DriftWithinTheToleranceIsNoStep) {
  QueueAge age(20 * kMs);
  age.Begin(kWall, kMono);
  const int64_t mono = kMono + 10 * kMs;
  const int64_t wall = kWall + 10 * kMs + QueueAge::kStepToleranceNs;
  age.Begin(wall, mono);
  EXPECT_TRUE(age.Expired(wall - 30 * kMs));
}

// Reads over time against a 20 ms bound (target 5 ms, a queue stands after
// 100 ms at or above it): each step reads one datagram of the given age at
// the given time, on a clock that never steps.
struct Read {
  int64_t atMs;
  int64_t ageMs;
  bool expired;
};

void Replay(const char* name, std::initializer_list<Read> reads, bool holdOverloaded = true) {
  SCOPED_TRACE(name);
  QueueAge age(20 * kMs, holdOverloaded);
  for (const Read& r : reads) {
    const int64_t mono = kMono + r.atMs * kMs;
    const int64_t wall = kWall + r.atMs * kMs;
    age.Begin(wall, mono);
    EXPECT_EQ(age.Expired(wall - r.ageMs * kMs), r.expired) << "at " << r.atMs << " ms, age " << r.ageMs;
  }
}

TEST(QueueAgeTest, AnOverloadedQueueIsHeldAtTheTargetWhileBurstsPass) {
  Replay("a burst within the bound that drains within 100 ms passes whole",
         {{0, 1, false}, {10, 6, false}, {40, 19, false}, {90, 12, false}, {95, 4, false},
          // a second burst starts the count again
          {120, 10, false}, {200, 18, false}});
  Replay("a wait beyond the bound: older than the target drops until none did for 100 ms",
         {{0, 1, false}, {10, 21, true}, {11, 6, true}, {12, 5, false}, {13, 2, false},
          {60, 4, false}, {109, 6, true}, {150, 4, false}, {209, 3, false},
          // 100 ms without a drop: the bound alone counts again
          {210, 19, false}});
  Replay("ages at or above the target for 100 ms: older than the target drops",
         {{0, 6, false}, {50, 15, false}, {99, 18, false}, {100, 18, true}, {101, 6, true},
          {102, 5, false}, {103, 3, false}, {150, 4, false},
          {202, 6, false}, {203, 19, false}});
  Replay("held while drops go on, however short the queue gets between them",
         {{0, 8, false}, {100, 8, true}, {110, 1, false}, {120, 6, true}, {190, 5, false},
          {210, 7, true}, {300, 6, true}});
  Replay("after a pause longer than 100 ms, old ages start a new count",
         {{0, 8, false}, {50, 8, false}, {300, 8, false}, {390, 8, false}, {400, 8, true}});
  Replay("an overload is forgotten after a pause",
         {{0, 8, false}, {100, 8, true}, {300, 8, false}});
  Replay("without holding, only the bound counts",
         {{0, 8, false}, {10, 21, true}, {11, 6, false}, {100, 19, false}, {200, 8, false}},
         /*holdOverloaded=*/false);
}

}  // namespace
}  // namespace zelvar::proxy
