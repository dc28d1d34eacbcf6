#include "proxy/loop_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace zelvar::proxy {

LoopPool::LoopPool(size_t loops) {
  homes_.reserve(std::max<size_t>(loops, 1));
  for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) {
    auto home = std::make_unique<Home>();
    // The batch is the loop thread's; it is sized there, before any proxy
    // is placed on the loop.
    Home* h = home.get();
    h->loop.RunAndWait([h] { h->batch.Reserve(4096); });
    homes_.push_back(std::move(home));
  }
}

LoopPool::~LoopPool() = default;

LoopPool::Home* LoopPool::Place() {
  std::lock_guard<std::mutex> lock(mu_);
  Home* best = homes_.front().get();
  for (const auto& home : homes_) {
    if (home->proxies < best->proxies) best = home.get();
  }
  ++best->proxies;
  return best;
}

void LoopPool::Leave(Home* home) {
  std::lock_guard<std::mutex> lock(mu_);
  if (home->proxies > 0) --home->proxies;
}

size_t LoopPool::proxies(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return homes_.at(i)->proxies;
}

size_t LoopPool::DefaultSize() {
  if (const char* text = std::getenv("ZELVAR_LOOPS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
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
