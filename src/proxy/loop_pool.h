// LoopPool: the fixed set of event loops that hosts every proxy of the
// process. There is one loop per CPU the process may run on, or
// ZELVAR_LOOPS of them when that variable holds a positive number. A proxy
// is placed on the loop with the fewest proxies when it starts and stays
// there (a proxy served by several loops, on as many distinct ones); each
// loop has the datagram buffers its proxies share.
//
// Place and Leave may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "net/event_loop.h"
#include "proxy/datagram_batch.h"

namespace zelvar::proxy {

class LoopPool {
 public:
  // One loop of the pool with what its proxies share. `batch` belongs to
  // the loop thread.
  struct Home {
    net::EventLoop loop;
    DatagramBatch batch{&loop};  // sends through the loop
    size_t index = 0;  // its place in the pool; set before it is handed out
  };

  explicit LoopPool(size_t loops);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The home with the fewest proxies (the first of them on a tie), which
  // counts one proxy more from now on.
  Home* Place() EXCLUDES(mu_);
  // `n` distinct homes, those with the fewest proxies first (n bounded by
  // the pool's size), each counting one proxy more from now on.
  std::vector<Home*> Place(size_t n) EXCLUDES(mu_);
  // A proxy left `home`.
  void Leave(Home* home) EXCLUDES(mu_);

  size_t size() const { return homes_.size(); }
  // Loop `i` of the pool, i < size(); for probes, and for tests that hold
  // a loop busy.
  net::EventLoop& loop(size_t i) const { return homes_.at(i)->loop; }
  // Proxies placed on loop `i`.
  size_t proxies(size_t i) const EXCLUDES(mu_);

  // Loops for this process: ZELVAR_LOOPS when it holds a number from 1 to
  // 1024, else the CPUs the process may run on (sched_getaffinity).
  static size_t DefaultSize();

 private:
  std::vector<std::unique_ptr<Home>> homes_;  // fixed once built
  mutable Mutex mu_;
  std::vector<size_t> proxies_ GUARDED_BY(mu_);  // per home, by index
};

// The pool of the process, created on first use and never destroyed
// (proxies' loops keep running while the process ends).
LoopPool& DefaultLoopPool();

// Called by every way the process ends of its own accord (a stop signal,
// the end of a drain, the watch file): has each loop of the pool, if one
// was made, end the kernel's requests on its sockets
// (EventLoop::EndKernelRequests), so that their ports are free once the
// process has ended. Waits for the loops up to `budget` in all: a loop
// stuck in a handler does not hold the process up.
void EndKernelRequestsBeforeExit(
    std::chrono::milliseconds budget = std::chrono::milliseconds(200));

}  // namespace zelvar::proxy
