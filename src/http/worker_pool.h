// WorkerPool: a fixed set of threads that run handlers which may wait (on
// the Manager's lock, on name resolution) away from the server's event
// threads. Jobs run in the order they were submitted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvar::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job is dropped) once Shutdown has begun.
  // A job must not throw.
  bool Submit(std::function<void()> job);

  // Refuses new jobs, runs every job already queued, then joins the threads.
  void Shutdown();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelvar::http
