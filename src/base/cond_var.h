// CondVar: a condition variable for base/mutex.h's Mutex. Every wait names
// the mutex it gives up while waiting, which the caller must hold (the
// analysis checks it). Waits may end without a signal: callers wait in a
// loop on their condition. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelvar {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets go of `mu`, waits for a signal and takes `mu` again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // `mu` stays held by the caller
  }
  // Like Wait, but also returns at `deadline`.
  template <class Clock, class Duration>
  void WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait_until(lock, deadline);
    lock.release();
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace zelvar
