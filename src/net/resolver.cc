#include "net/resolver.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/mutex_lock.h"
#include "net/clock.h"

namespace zelvar::net {

Resolver::Resolver(size_t workers, Lookup lookup)
    : workerCount_(std::max<size_t>(workers, 1)), lookup_(std::move(lookup)) {
  if (!lookup_) lookup_ = [](const std::string& text, UdpAddress* out) {
    return UdpAddress::Resolve(text, out);
  };
}

void Resolver::StartWorkers() {
  workers_.reserve(workerCount_);
  while (workers_.size() < workerCount_) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the ones started serve the queue
    }
  }
}

Resolver::~Resolver() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(&mu_);
    stop_ = true;
    workers.swap(workers_);
  }
  cv_.SignalAll();
  for (std::thread& t : workers) t.join();
  // Every job handed to Run runs once, even the ones that were still queued.
  std::deque<std::function<void()>> jobs;
  {
    MutexLock lock(&mu_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

bool Resolver::Run(std::function<void()> job) {
  {
    MutexLock lock(&mu_);
    if (stop_) return false;
    if (workers_.empty()) StartWorkers();
    if (workers_.empty()) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.Signal();
  return true;
}

Resolver::Handle Resolver::Schedule(std::string hostport, int64_t period_ns, Deliver deliver,
                                    Lookup lookup) {
  auto entry = std::make_shared<Entry>();
  entry->hostport = std::move(hostport);
  entry->period = std::chrono::nanoseconds(std::clamp<int64_t>(period_ns, 1, kMaxPeriodNs));
  entry->deliver = std::move(deliver);
  entry->lookup = std::move(lookup);
  {
    MutexLock lock(&mu_);
    if (workers_.empty()) StartWorkers();
    Push(Due{Clock::now() + entry->period, order_++, entry});
    ++live_;
  }
  cv_.Signal();
  return entry;
}

void Resolver::Cancel(const Handle& handle) {
  if (!handle) return;
  MutexLock lock(&mu_);
  if (Cancelled(*handle)) return;
  MarkCancelled(*handle);
  --live_;
  // Cancelled entries wait in the queue until they come up; with long
  // periods and many removals they are dropped here instead, so the queue
  // stays proportional to the live entries.
  if (queue_.size() > 64 && queue_.size() > 2 * live_) {
    std::erase_if(queue_, [this](const Due& d) REQUIRES(mu_) { return Cancelled(*d.entry); });
    std::make_heap(queue_.begin(), queue_.end(), std::greater<>());
  }
}

void Resolver::Push(Due due) {
  queue_.push_back(std::move(due));
  std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
}

Resolver::Due Resolver::Pop() {
  std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
  Due due = std::move(queue_.back());
  queue_.pop_back();
  return due;
}

size_t Resolver::scheduled() const {
  MutexLock lock(&mu_);
  return live_;
}

bool Resolver::Cancelled(const Entry& entry) const { return entry.cancelled; }

void Resolver::MarkCancelled(Entry& entry) {
  entry.cancelled = true;
  entry.deliver = nullptr;  // lets go of what the receiver captured
  entry.lookup = nullptr;
}

Resolver::Deliver Resolver::DeliverOf(const Entry& entry) const { return entry.deliver; }

void Resolver::Work() {
  MutexLock lock(&mu_);
  while (!stop_) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!jobs_.empty() || !queue_.empty()) cv_.Signal();
      lock.Unlock();
      job();
      job = nullptr;  // what it captured goes before the lock is taken
      lock.Lock();
      continue;
    }
    // Cancelled entries leave the queue when they come up.
    while (!queue_.empty() && Cancelled(*queue_.front().entry)) Pop();
    if (queue_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    // A copy: the queue may grow (and move) while this worker waits.
    const Clock::time_point due = queue_.front().at;
    if (due > Clock::now()) {
      cv_.WaitUntil(mu_, due);
      continue;
    }
    Handle entry = Pop().entry;
    const Lookup lookup = entry->lookup ? entry->lookup : lookup_;
    // Another worker may be needed for the next due entry meanwhile.
    if (!queue_.empty()) cv_.Signal();
    lock.Unlock();

    UdpAddress addr;
    Status st = lookup(entry->hostport, &addr);

    lock.Lock();
    if (Cancelled(*entry)) continue;
    Deliver deliver = DeliverOf(*entry);
    lock.Unlock();
    deliver(st, addr);
    lock.Lock();
    if (!Cancelled(*entry)) {
      // The next lookup one period after this one ended.
      Push(Due{Clock::now() + entry->period, order_++, entry});
    }
  }
}

Resolver& DefaultResolver() {
  // Never destroyed: a worker may be inside a lookup that does not return
  // while the process ends.
  static Resolver* resolver = new Resolver();
  return *resolver;
}

}  // namespace zelvar::net
