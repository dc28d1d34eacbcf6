// SessionBudget: how many upstream-facing sockets all proxies of the process
// may hold together: the open-file limit less a reserve, so that a flood
// that fills every session still leaves descriptors for the management API,
// name lookups and the log. Running out of it counts as running out of
// descriptors (the oldest unconfirmed session makes room).
//
// Thread-safe: one atomic operation per socket opened or closed, none per
// datagram.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelvar::proxy {

class SessionBudget {
 public:
  static constexpr int64_t kReserve = 64;

  explicit SessionBudget(int64_t sockets) : max_(sockets) {}

  // The budget for an open-file limit of `limit` (negative: unlimited).
  static SessionBudget ForLimit(int64_t limit);

  // Takes one socket's place; false when none is left.
  bool TryTake() {
    if (used_.fetch_add(1, std::memory_order_relaxed) >= max_) {
      used_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Give() { used_.fetch_sub(1, std::memory_order_relaxed); }

  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  int64_t max() const { return max_; }

 private:
  const int64_t max_;
  std::atomic<int64_t> used_{0};
};

// The process's budget, from its soft open-file limit when first used (the
// start raises that limit before any proxy opens a socket).
SessionBudget& DefaultSessionBudget();

}  // namespace zelvar::proxy
