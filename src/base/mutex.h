// Mutex: std::mutex with the thread-safety annotations that libstdc++'s own
// lacks, so that clang can check GUARDED_BY and REQUIRES against it. Take
// it with MutexLock (base/mutex_lock.h); wait on it with CondVar
// (base/cond_var.h). Any thread.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace zelvar {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds the mutex where it cannot see it
  // (checks nothing at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

}  // namespace zelvar
