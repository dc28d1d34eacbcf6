// Resolver: re-resolution of every proxy's upstream name, scheduled by due
// time on a small fixed pool of worker threads shared by the process, and
// the first lookups of proxies that start without holding their caller.
// Lookups block (the system resolver), so they never run on an event loop:
// a name that hangs holds up one worker and the lookups that wait for a
// free worker, never a loop, the API or another proxy's datagrams.
//
// Schedule and Cancel may be called from any thread. Results are handed to
// the caller's `deliver` function on a worker thread; the relay posts them
// to the proxy's loop. After Cancel returns, `deliver` is not called again
// for that entry unless a lookup of it is running at that moment; the
// receiver must therefore tolerate one late result (the relay checks on its
// loop that the proxy is still there).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "net/lookup.h"
#include "net/udp_address.h"

namespace zelvar::net {

class Resolver {
 public:
  using Lookup = LookupFn;
  using Deliver = std::function<void(const Status& status, const UdpAddress& addr)>;

  class Entry;
  using Handle = std::shared_ptr<Entry>;

  static constexpr size_t kDefaultWorkers = 4;

  // `lookup` resolves one text (UdpAddress::Resolve by default; tests put
  // in a slow or failing one). The workers start with the first Schedule,
  // so a process that re-resolves nothing has none.
  explicit Resolver(size_t workers = kDefaultWorkers, Lookup lookup = nullptr);
  ~Resolver();  // waits for lookups under way
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves `hostport` every `period_ns`, the first time one period from
  // now, and hands each result to `deliver`. `lookup`, when given, resolves
  // this entry in place of the resolver's own.
  Handle Schedule(std::string hostport, int64_t period_ns, Deliver deliver,
                  Lookup lookup = nullptr) EXCLUDES(mu_);
  // Stops the entry's lookups.
  void Cancel(const Handle& handle) EXCLUDES(mu_);

  // Runs `job` once on a worker, ahead of the lookups that come due; for
  // a first lookup that nobody may wait on. False (and `job` is dropped)
  // when no worker can be started; the caller then runs it itself. A job
  // must not throw.
  bool Run(std::function<void()> job) EXCLUDES(mu_);

  size_t scheduled() const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    uint64_t order;
    Handle entry;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  void Work() EXCLUDES(mu_);
  void StartWorkers() REQUIRES(mu_);
  void Push(Due due) REQUIRES(mu_);
  Due Pop() REQUIRES(mu_);
  // An entry's cancelled flag and receiver belong to mu_; they are reached
  // only through these (a field of Entry cannot name the resolver's mutex
  // for the analysis).
  bool Cancelled(const Entry& entry) const REQUIRES(mu_);
  void MarkCancelled(Entry& entry) REQUIRES(mu_);  // and drops its receiver
  Deliver DeliverOf(const Entry& entry) const REQUIRES(mu_);

  size_t workerCount_;

  Lookup lookup_;
  mutable Mutex mu_;
  CondVar cv_;

  std::vector<Due> queue_ GUARDED_BY(mu_);  // min-heap by due time
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);  // from Run, in order
  uint64_t order_ GUARDED_BY(mu_) = 0;
  size_t live_ GUARDED_BY(mu_) = 0;  // entries not cancelled
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
};

// One scheduled name. Schedule fills it in before it is shared; from then
// on only `cancelled`, `deliver` and `lookup` change, by the resolver under
// its mutex.
class Resolver::Entry {
 private:
  friend class Resolver;
  std::string hostport;
  std::chrono::nanoseconds period{0};
  Deliver deliver;
  Lookup lookup;  // null: the resolver's
  bool cancelled = false;
};

// The resolver of the process, created on first use and never destroyed.
Resolver& DefaultResolver();

}  // namespace zelvar::net
