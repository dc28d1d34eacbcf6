// MutexLock: holds a Mutex from construction to destruction, like
// std::unique_lock; Unlock and Lock let go of it and take it again in
// between (for work that must not run under the lock). Any thread; one
// guard belongs to the thread that made it.
#pragma once

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelvar {

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

}  // namespace zelvar
