/*
 * Spreads proxies over a fixed set of event loops by keeping one count per loop under a mutex:
 * placing raises the count of the least loaded loops, leaving lowers it. The loops are built in
 * the constructor and the list stays unchanged after that, so reading it takes no lock. The
 * process-wide pool is also published through an atomic pointer, which lets the shutdown path find
 * it without creating one.
 */
#include "proxy/loop_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "base/cond_var.h"
#include "base/mutex_lock.h"

namespace zelvar::proxy {

LoopPool::LoopPool(size_t loops) : proxies_(std::max<size_t>(loops, 1), 0) {
  homes_.reserve(std::max<size_t>(loops, 1));
  for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) {
    auto home = std::make_unique<Home>();
    home->index = i;
    // The batch is the loop thread's; it is sized there, before any proxy
    // is placed on the loop, and allocates there with its first datagram.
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

std::vector<LoopPool::Home*> LoopPool::Place(size_t n) {
  MutexLock lock(&mu_);
  std::vector<size_t> order(proxies_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal counts keep index order: counts 2, 0, 1, 0 give the order 1, 3, 2, 0, and n =
  // 2 takes loops 1 and 3.
  std::stable_sort(order.begin(), order.end(),
                   [this](size_t a, size_t b) REQUIRES(mu_) { return proxies_[a] < proxies_[b]; });
  order.resize(std::min(n, order.size()));
  std::vector<Home*> out;
  out.reserve(order.size());
  for (size_t i : order) {
    ++proxies_[i];
    out.push_back(homes_[i].get());
  }
  return out;
}

void LoopPool::Leave(Home* home) {
  MutexLock lock(&mu_);
  // Stops at 0, since an unsigned count would wrap to a huge value and keep the loop from being
  // picked.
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
    // Trailing text such as "8x", or a number out of range, falls back to the CPU count.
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

namespace {
std::atomic<LoopPool*> madePool{nullptr};
}  // namespace

LoopPool& DefaultLoopPool() {
  static LoopPool* pool = [] {
    auto* made = new LoopPool(LoopPool::DefaultSize());
    // Pairs with the acquire load at exit: a thread that sees the pointer sees a fully built pool.
    madePool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

void EndKernelRequestsBeforeExit(std::chrono::milliseconds budget) {
  LoopPool* pool = madePool.load(std::memory_order_acquire);
  if (pool == nullptr) return;
  // Shared with the tasks: a loop that comes to its task after the budget
  // still finds it alive.
  struct Done {
    Mutex mu;
    CondVar cv;
    size_t count GUARDED_BY(mu) = 0;
  };
  auto done = std::make_shared<Done>();
  for (size_t i = 0; i < pool->size(); ++i) {
    net::EventLoop* loop = &pool->loop(i);
    // Posted to every loop before any waiting, so the loops work in parallel within one budget.
    loop->Post([loop, done] {
      loop->EndKernelRequests();
      MutexLock lock(&done->mu);
      ++done->count;
      done->cv.SignalAll();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  MutexLock lock(&done->mu);
  // Rechecked after each wake-up, because each loop signals and a wait may end early.
  while (done->count < pool->size() && std::chrono::steady_clock::now() < deadline) {
    done->cv.WaitUntil(done->mu, deadline);
  }
}

}  // namespace zelvar::proxy
