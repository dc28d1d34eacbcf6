/*
 * Builds the loops and spreads proxies over them by a count per loop, which Place raises and Leave
 * lowers under the lock. The list of homes is read without it, since only the constructor changes
 * it.
 */
#include "proxy/loop_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/mutex_lock.h"

namespace zelvar::proxy {

// Asking for 0 loops gives one, so Place has an index 0 to start from.
LoopPool::LoopPool(size_t loops) : proxies_(std::max<size_t>(loops, 1), 0) {
  homes_.reserve(std::max<size_t>(loops, 1));
  for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) {
    auto home = std::make_unique<Home>();
    home->index = i;
    // The batch is the loop thread's; it is sized there, before any proxy
    // is placed on the loop.
    Home* h = home.get();
    h->loop.RunAndWait([h] { h->batch.Reserve(4096); });
    homes_.push_back(std::move(home));
  }
}

LoopPool::~LoopPool() = default;

LoopPool::Home* LoopPool::Place() {
  MutexLock lock(&mu_);
  size_t best = 0;
  for (size_t i = 1; i < proxies_.size(); ++i) {
    if (proxies_[i] < proxies_[best]) best = i;
  }
  ++proxies_[best];
  return homes_[best].get();
}

void LoopPool::Leave(Home* home) {
  MutexLock lock(&mu_);
  // A count of 0 stays: the unsigned decrement would wrap to a huge value and Place would then
  // shun this loop.
  if (proxies_[home->index] > 0) --proxies_[home->index];
}

size_t LoopPool::proxies(size_t i) const {
  MutexLock lock(&mu_);
  return proxies_.at(i);
}

size_t LoopPool::DefaultSize() {
  if (const char* text = std::getenv("ZELVAR_LOOPS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // Text such as "4x" leaves end on the x and falls through to the CPU count, as do 0 and 1025.
    if (*end == '\0' && n >= 1 && n <= 1024) return static_cast<size_t>(n);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 1;
}

LoopPool& DefaultLoopPool() {
  static LoopPool* pool = new LoopPool(LoopPool::DefaultSize());
  return *pool;
}

}  // namespace zelvar::proxy
