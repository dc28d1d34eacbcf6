// EvictionBoard: where the proxies of the process show when their oldest
// unconfirmed session was opened, so that a proxy that runs out of
// descriptors or source ports (a process-wide or host-wide shortage) can
// have the oldest unconfirmed session of another proxy closed for its
// newcomer. A proxy served by several loops has a place per loop, so that
// at its maxClients one loop can have room made on another. A proxy may live on another loop thread: the board never
// touches a proxy's tables, it only hands the request to that proxy's loop.
//
// Thread-safe. Publish is one relaxed store, done by the proxy's loop
// thread whenever its oldest unconfirmed session changes; Join, Leave and
// Oldest take a lock and run only on the rare paths (start, stop, a
// shortage).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "net/event_loop.h"

namespace zelvar::proxy {

class EvictionBoard {
 public:
  static constexpr int64_t kNoneOpen = INT64_MAX;

  // One proxy's place on the board, or one part's of a proxy served by
  // several loops.
  struct Place {
    net::EventLoop* loop = nullptr;
    const void* owner = nullptr;  // the proxy; its parts share it
    // Runs on `loop`: closes the proxy's oldest unconfirmed session there,
    // logged with `reason`; false when it had none (or is gone).
    std::function<bool(const char* reason)> evict;
    // When the proxy's oldest unconfirmed session was opened; kNoneOpen.
    std::atomic<int64_t> oldest{kNoneOpen};

    void Publish(int64_t opened) { oldest.store(opened, std::memory_order_relaxed); }
  };

  void Join(std::shared_ptr<Place> place) EXCLUDES(mu_);
  void Leave(const Place* place) EXCLUDES(mu_);

  // The place, other than `self`, with the oldest unconfirmed session; null
  // when no other place has one. With `owner`, only that proxy's places.
  std::shared_ptr<Place> Oldest(const Place* self, const void* owner = nullptr) const
      EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Place>> places_ GUARDED_BY(mu_);
};

// The board of the process, created on first use and never destroyed.
EvictionBoard& DefaultEvictionBoard();

}  // namespace zelvar::proxy
