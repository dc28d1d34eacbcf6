// TimerQueue: the timers of one event loop (sweepers and heartbeats of all
// the proxies on it), kept in one min-heap by due time instead of one timer
// descriptor each. Times are monotonic nanoseconds supplied by the caller,
// so the queue itself is a plain data structure, testable without a clock.
//
// Not thread-safe: the owning loop's thread is its only user. Cancelled
// timers leave their heap entries behind until they come due or the heap is
// compacted (when stale entries outnumber live ones), so cancelling is O(1)
// and memory stays bounded under endless add/cancel churn.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/slot_map.h"

namespace zelvar::net {

class TimerQueue {
 private:
  struct Timer {
    std::function<void()> task;
    int64_t period = 0;
    int64_t align = 0;
  };

 public:
  // Names a timer; stays safe to cancel after the timer is gone. A default
  // Id names no timer.
  using Id = SlotMap<Timer>::Handle;

  // A timer that runs `task` at `due`, then every `period` (> 0) after
  // that, or once when `period` is 0. With `align` > 0 every due time is
  // rounded up to a multiple of `align`: timers of many proxies with like
  // periods then come due together, and the loop wakes once for all of
  // them instead of once for each.
  Id Add(int64_t due, int64_t period, std::function<void()> task, int64_t align = 0);

  // Stops a timer; nothing happens for an unknown or finished one.
  void Cancel(Id id);

  // Runs every timer due at or before `now`, each at most once per call, in
  // due order. A periodic timer that fell behind by several periods runs
  // once and is next due one period after `now` (no burst of catch-up
  // runs). Tasks may add and cancel timers, their own included.
  void RunDue(int64_t now);

  // Due time of the earliest live timer; false when there is none.
  bool NextDue(int64_t* due);

  size_t live() const { return timers_.size(); }
  size_t heap_size() const { return heap_.size(); }

 private:
  struct Entry {
    int64_t due;
    uint64_t order;  // ties run in the order they were scheduled
    Id id;           // stale once the timer is gone
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : order > o.order; }
  };

  void Push(int64_t due, Id id);
  bool Stale(const Entry& e) const { return timers_.Get(e.id) == nullptr; }
  static int64_t Align(int64_t due, int64_t align);
  void DropStaleTop();
  void CompactIfStale();

  SlotMap<Timer> timers_;
  std::vector<Entry> heap_;
  uint64_t order_ = 0;
};

}  // namespace zelvar::net
