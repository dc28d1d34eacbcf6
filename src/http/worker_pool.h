// WorkerPool: a fixed set of threads that run handlers which may wait (on
// the Manager's lock, on name resolution) away from the server's event
// threads. Jobs run in the order they were submitted.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelvar::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job is dropped) once Shutdown has begun.
  // A job must not throw.
  bool Submit(std::function<void()> job) EXCLUDES(mu_);

  // Refuses new jobs, runs every job already queued, then joins the threads.
  void Shutdown() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;  // a job queued, or closed
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // set by the constructor
};

}  // namespace zelvar::http
