#include "net/timer_queue.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace zelvar::net {

int64_t TimerQueue::Align(int64_t due, int64_t align) {
  if (align <= 0 || due <= 0) return due;
  const int64_t rest = due % align;
  if (rest == 0 || due > INT64_MAX - (align - rest)) return due;
  return due + (align - rest);
}

TimerQueue::Id TimerQueue::Add(int64_t due, int64_t period, std::function<void()> task,
                               int64_t align) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(timers_.size());
    timers_.emplace_back();
  }
  Timer& t = timers_[slot];
  if (++t.generation == 0) t.generation = 1;
  t.task = std::move(task);
  t.period = period > 0 ? period : 0;
  t.align = align > 0 ? align : 0;
  t.live = true;
  ++live_;
  Push(Align(due, t.align), slot);
  return Id{slot, t.generation};
}

void TimerQueue::Cancel(Id id) {
  if (!id || id.slot >= timers_.size()) return;
  Timer& t = timers_[id.slot];
  if (!t.live || t.generation != id.generation) return;
  t.live = false;
  t.task = nullptr;
  --live_;
  free_.push_back(id.slot);
  CompactIfStale();
}

void TimerQueue::Push(int64_t due, uint32_t slot) {
  heap_.push_back(Entry{due, order_++, slot, timers_[slot].generation});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

void TimerQueue::DropStaleTop() {
  while (!heap_.empty()) {
    const Entry& top = heap_.front();
    const Timer& t = timers_[top.slot];
    if (t.live && t.generation == top.generation) return;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    heap_.pop_back();
  }
}

void TimerQueue::CompactIfStale() {
  // Each live timer has exactly one heap entry; the rest are stale.
  if (heap_.size() < 64 || heap_.size() - live_ <= live_) return;
  std::erase_if(heap_, [this](const Entry& e) {
    const Timer& t = timers_[e.slot];
    return !t.live || t.generation != e.generation;
  });
  std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
}

bool TimerQueue::NextDue(int64_t* due) {
  DropStaleTop();
  if (heap_.empty()) return false;
  *due = heap_.front().due;
  return true;
}

void TimerQueue::RunDue(int64_t now) {
  // Entries pushed while running (re-armed periodic timers, timers added
  // by a task) wait for the next call, so one call always ends.
  const uint64_t last_order = order_;
  while (true) {
    DropStaleTop();
    if (heap_.empty()) return;
    Entry top = heap_.front();
    if (top.due > now || top.order >= last_order) return;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    heap_.pop_back();
    Timer& t = timers_[top.slot];
    if (t.period > 0) {
      // Next due one period after the due time just served, or after now
      // when several periods were missed.
      int64_t next = top.due + t.period;
      if (next <= now) next = now + t.period;
      Push(Align(next, t.align), top.slot);
      // The task may cancel this timer (stale entry then) or add others.
      std::function<void()> task = t.task;
      task();
    } else {
      std::function<void()> task = std::move(t.task);
      t.live = false;
      --live_;
      free_.push_back(top.slot);
      task();
    }
  }
}

}  // namespace zelvar::net
