// BodyBudget: how many bytes of request bodies a server may hold at once,
// over all its connections. A body takes its share before it is read (its
// Content-Length, or each piece of a body without one) and gives it back
// when its request is done; a body that does not fit is refused. Lock-free;
// any thread may call every member.
#pragma once

#include <atomic>
#include <cstddef>

namespace zelvar::http {

class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` if they fit under the limit; false (nothing taken) if not.
  bool Take(size_t bytes);
  // Gives back bytes taken before.
  void Give(size_t bytes);

  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace zelvar::http
