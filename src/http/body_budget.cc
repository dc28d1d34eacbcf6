/*
 * Reserves and returns bytes in one atomic count.
 */
#include "http/body_budget.h"

namespace zelvar::http {

bool BodyBudget::Take(size_t bytes) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Comparing with the remainder avoids held + bytes, which could wrap for a huge request.
    if (bytes > limit_ - held) return false;  // held never exceeds limit_
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace zelvar::http
