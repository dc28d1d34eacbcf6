#include "net/resolver.h"

#include <algorithm>
#include <functional>
#include <system_error>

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
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

Resolver::Handle Resolver::Schedule(std::string hostport, int64_t period_ns, Deliver deliver,
                                    Lookup lookup) {
  auto entry = std::make_shared<Entry>();
  entry->hostport = std::move(hostport);
  entry->period = std::chrono::nanoseconds(std::clamp<int64_t>(period_ns, 1, kMaxPeriodNs));
  entry->deliver = std::move(deliver);
  entry->lookup = std::move(lookup);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workers_.empty()) StartWorkers();
    Push(Due{Clock::now() + entry->period, order_++, entry});
    ++live_;
  }
  cv_.notify_one();
  return entry;
}

void Resolver::Cancel(const Handle& handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (handle->cancelled) return;
  handle->cancelled = true;
  handle->deliver = nullptr;  // lets go of what the receiver captured
  handle->lookup = nullptr;
  --live_;
  // Cancelled entries wait in the queue until they come up; with long
  // periods and many removals they are dropped here instead, so the queue
  // stays proportional to the live entries.
  if (queue_.size() > 64 && queue_.size() > 2 * live_) {
    std::erase_if(queue_, [](const Due& d) { return d.entry->cancelled; });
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
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

void Resolver::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Cancelled entries leave the queue when they come up.
    while (!queue_.empty() && queue_.front().entry->cancelled) Pop();
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // A copy: the queue may grow (and move) while this worker waits.
    const Clock::time_point due = queue_.front().at;
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    Handle entry = Pop().entry;
    const Lookup lookup = entry->lookup ? entry->lookup : lookup_;
    // Another worker may be needed for the next due entry meanwhile.
    if (!queue_.empty()) cv_.notify_one();
    lock.unlock();

    UdpAddress addr;
    Status st = lookup(entry->hostport, &addr);

    lock.lock();
    if (entry->cancelled) continue;
    Deliver deliver = entry->deliver;
    lock.unlock();
    deliver(st, addr);
    lock.lock();
    if (!entry->cancelled) {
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
