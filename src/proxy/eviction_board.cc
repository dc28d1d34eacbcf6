/*
 * Keeps the places in one locked list and picks the one whose published time is smallest. The
 * result is a hint: a loop may publish a new time just after it was read.
 */
#include "proxy/eviction_board.h"

#include <algorithm>

#include "base/mutex_lock.h"

namespace zelvar::proxy {

void EvictionBoard::Join(std::shared_ptr<Place> place) {
  MutexLock lock(&mu_);
  places_.push_back(std::move(place));
}

void EvictionBoard::Leave(const Place* place) {
  MutexLock lock(&mu_);
  places_.erase(
      std::remove_if(places_.begin(), places_.end(),
                     [place](const std::shared_ptr<Place>& p) { return p.get() == place; }),
      places_.end());
}

std::shared_ptr<EvictionBoard::Place> EvictionBoard::Oldest(const Place* self,
                                                            const void* owner) const {
  MutexLock lock(&mu_);
  std::shared_ptr<Place> best;
  // The comparison below is strict, so a place showing kNoneOpen can't win, and of two equal times
  // the place that joined first does.
  int64_t bestOpened = kNoneOpen;
  for (const std::shared_ptr<Place>& p : places_) {
    if (p.get() == self || (owner != nullptr && p->owner != owner)) continue;
    const int64_t opened = p->oldest.load(std::memory_order_relaxed);
    if (opened < bestOpened) {
      bestOpened = opened;
      best = p;
    }
  }
  return best;
}

EvictionBoard& DefaultEvictionBoard() {
  static EvictionBoard* board = new EvictionBoard();
  return *board;
}

}  // namespace zelvar::proxy
