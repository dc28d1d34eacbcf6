#include "net/timer_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvar::net {
namespace {

TEST(TimerQueueTest, RunsDueTimersInDueOrderAndRepeatsPeriodicOnes) {
  TimerQueue q;
  std::string runs;
  q.Add(30, 0, [&] { runs += 'c'; });
  q.Add(10, 100, [&] { runs += 'p'; });
  q.Add(20, 0, [&] { runs += 'b'; });
  q.Add(20, 0, [&] { runs += 'B'; });  // same due time: scheduling order

  q.RunDue(5);
  EXPECT_EQ(runs, "");
  q.RunDue(25);
  EXPECT_EQ(runs, "pbB");
  q.RunDue(109);
  EXPECT_EQ(runs, "pbBc");
  q.RunDue(110);  // one period after its first due time
  EXPECT_EQ(runs, "pbBcp");
  EXPECT_EQ(q.live(), 1u);
  int64_t due = 0;
  ASSERT_TRUE(q.NextDue(&due));
  EXPECT_EQ(due, 210);
}

TEST(TimerQueueTest, APeriodicTimerThatFellBehindRunsOnceAndRealigns) {
  TimerQueue q;
  int runs = 0;
  q.Add(10, 10, [&] { ++runs; });
  q.RunDue(1000);  // a hundred periods missed
  EXPECT_EQ(runs, 1);
  int64_t due = 0;
  ASSERT_TRUE(q.NextDue(&due));
  EXPECT_EQ(due, 1010);
}

TEST(TimerQueueTest, CancelledTimersNeverRunAndStaleIdsAreHarmless) {
  TimerQueue q;
  int a = 0, b = 0, c = 0;
  TimerQueue::Id ia = q.Add(10, 10, [&] { ++a; });
  q.Add(10, 0, [&] { ++b; });
  q.Cancel(ia);
  q.Cancel(ia);  // twice: nothing
  // The freed slot goes to a new timer; the old id must not cancel it.
  TimerQueue::Id ic = q.Add(10, 0, [&] { ++c; });
  EXPECT_EQ(ic.slot, ia.slot);
  q.Cancel(ia);
  q.Cancel(TimerQueue::Id{});  // the empty id
  q.RunDue(100);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 1);
  int64_t due = 0;
  EXPECT_FALSE(q.NextDue(&due));
}

TEST(TimerQueueTest, TasksMayCancelThemselvesAndAddTimers) {
  TimerQueue q;
  std::vector<int> order;
  TimerQueue::Id self;
  self = q.Add(10, 10, [&] {
    order.push_back(1);
    q.Cancel(self);
    q.Add(0, 0, [&] { order.push_back(2); });  // already due: waits for the next call
  });
  q.RunDue(10);
  EXPECT_EQ(order, std::vector<int>({1}));
  q.RunDue(11);
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  EXPECT_EQ(q.live(), 0u);
}

TEST(TimerQueueTest, ChurnOfLongTimersKeepsTheHeapBounded) {
  TimerQueue q;
  TimerQueue::Id keep = q.Add(1, 1, [] {});
  for (int i = 0; i < 100000; ++i) {
    TimerQueue::Id id = q.Add(int64_t{1} << 60, int64_t{1} << 60, [] {});
    q.Cancel(id);
  }
  EXPECT_EQ(q.live(), 1u);
  EXPECT_LT(q.heap_size(), 200u);
  q.Cancel(keep);
}

}  // namespace
}  // namespace zelvar::net

namespace zelvar::net {
namespace {

TEST(TimerQueueTest, AlignedTimersComeDueTogether) {
  TimerQueue q;
  for (int64_t start : {1001, 1040, 1124, 1125}) q.Add(start, 1000, [] {}, 125);
  int64_t due = 0;
  ASSERT_TRUE(q.NextDue(&due));
  EXPECT_EQ(due, 1125);
  int runs = 0;
  q.Add(1125, 0, [&] { ++runs; });
  q.RunDue(1125);  // all five at once
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(q.NextDue(&due));
  EXPECT_EQ(due, 2125);
  EXPECT_EQ(q.live(), 4u);
  // A period that is no multiple of the alignment stays aligned.
  TimerQueue r;
  r.Add(0, 1001, [] {}, 125);
  r.RunDue(0);
  ASSERT_TRUE(r.NextDue(&due));
  EXPECT_EQ(due, 1125);
}

}  // namespace
}  // namespace zelvar::net
