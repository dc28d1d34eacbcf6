// ExportQueue: what the loops export during a live upgrade's pause, handed
// to the upgrade's thread as each part has it. Each loop exports its parts'
// sessions on its own thread; the upgrade's thread sends them on while the
// other loops still stop, and the new process takes them into its loops
// while the rest follows, so that stopping, sending and importing overlap
// instead of following each other.
//
// One queue serves one pass over the loops: Push from the loops' tasks,
// LoopDone once from each loop after its tasks, Next from one other thread.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/mutex_lock.h"
#include "base/thread_annotations.h"
#include "upgrade/handover_format.h"

namespace zelvar::proxy {

class ExportQueue {
 public:
  explicit ExportQueue(size_t loops) : loopsLeft_(loops) {}

  // A part's records (a loop thread).
  void Push(std::vector<upgrade::Record> records) EXCLUDES(mu_) {
    if (records.empty()) return;
    MutexLock lock(&mu_);
    for (upgrade::Record& r : records) ready_.push_back(std::move(r));
    arrived_.SignalAll();
  }

  // A loop ran all of its tasks of the pass.
  void LoopDone() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (loopsLeft_ > 0) --loopsLeft_;
    arrived_.SignalAll();
  }

  // Waits for records or for the pass's end. Returns the records pushed
  // since the last call (in the order pushed), or false once every loop is
  // done and nothing is left.
  bool Next(std::vector<upgrade::Record>* out) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (ready_.empty() && loopsLeft_ > 0) arrived_.Wait(mu_);
    if (ready_.empty()) return false;
    out->clear();
    out->swap(ready_);
    return true;
  }

 private:
  Mutex mu_;
  CondVar arrived_;
  std::vector<upgrade::Record> ready_ GUARDED_BY(mu_);
  size_t loopsLeft_ GUARDED_BY(mu_);
};

}  // namespace zelvar::proxy
