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
  const int64_t aligned_to = align > 0 ? align : 0;
  const Id id = timers_.Insert(Timer{std::move(task), period > 0 ? period : 0, aligned_to});
  Push(Align(due, aligned_to), id);
  return id;
}

void TimerQueue::Cancel(Id id) {
  if (!timers_.Erase(id)) return;
  CompactIfStale();
}

void TimerQueue::Push(int64_t due, Id id) {
  heap_.push_back(Entry{due, order_++, id});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

void TimerQueue::DropStaleTop() {
  while (!heap_.empty() && Stale(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    heap_.pop_back();
  }
}

void TimerQueue::CompactIfStale() {
  // Each live timer has exactly one heap entry; the rest are stale.
  const size_t live = timers_.size();
  if (heap_.size() < 64 || heap_.size() - live <= live) return;
  std::erase_if(heap_, [this](const Entry& e) { return Stale(e); });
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
    Timer* timer = timers_.Get(top.id);
    if (timer == nullptr) continue;  // not after DropStaleTop
    Timer& t = *timer;
    if (t.period > 0) {
      // Next due one period after the due time just served, or after now
      // when several periods were missed.
      int64_t next = top.due + t.period;
      if (next <= now) next = now + t.period;
      Push(Align(next, t.align), top.id);
      // The task may cancel this timer (stale entry then) or add others.
      std::function<void()> task = t.task;
      task();
    } else {
      std::function<void()> task = std::move(t.task);
      timers_.Erase(top.id);
      task();
    }
  }
}

}  // namespace zelvar::net
