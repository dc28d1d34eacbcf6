/*
 * Submitters and workers meet at one queue under mu_; a worker sleeps until a job arrives or the
 * pool closes.
 */
#include "http/worker_pool.h"

#include <utility>

#include "base/mutex_lock.h"

namespace zelvar::http {

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  try {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // would terminate the process.
    Shutdown();  // joins the threads already started
    throw;
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> job) {
  {
    MutexLock lock(&mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.Signal();
  return true;
}

void WorkerPool::Shutdown() {
  {
    MutexLock lock(&mu_);
    closed_ = true;
  }
  cv_.SignalAll();
  for (std::thread& t : threads_) {
    // Joined threads are skipped, so the destructor can follow an explicit Shutdown.
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Run() {
  while (true) {
    // Declared outside the locked block so that the job runs without mu_.
    std::function<void()> job;
    {
      MutexLock lock(&mu_);
      while (!closed_ && jobs_.empty()) cv_.Wait(mu_);
      if (jobs_.empty()) return;  // closed and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace zelvar::http
