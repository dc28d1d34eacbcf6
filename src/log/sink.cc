/*
 * FdSink writes straight to its descriptor and MemorySink stores copies. In both, WriteLast sets
 * closed_ under the same mutex that Write holds while checking it, so no line can land after the
 * last one. Standard output goes instead through one QueuedSink, built on first use and shared by
 * StdoutSink and StdoutCounts.
 */
#include "log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/queued_sink.h"

namespace zelvar::log {

void FdSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) WriteLocked(line);
}

void FdSink::WriteLast(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) WriteLocked(line);
  closed_ = true;
}

// The caller holds mu_ for the whole loop, since a short write leaves the rest of the line to a
// further call.
void FdSink::WriteLocked(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = "write error: ";
      msg += std::strerror(errno);
      msg += '\n';
      ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
      (void)ignored;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

QueuedSink& StdoutQueue() {
  // Never destroyed: its writer may be stuck on a stalled output at exit.
  static QueuedSink* sink = [] {
    auto* queued = new QueuedSink(STDOUT_FILENO);
    // A process that ends through exit() still writes what it queued.
    std::atexit([] { StdoutQueue().Flush(); });
    return queued;
  }();
  return *sink;
}

}  // namespace

std::shared_ptr<Sink> StdoutSink() {
  // The empty deleter keeps the last shared_ptr from deleting the queue, which must outlive it.
  static std::shared_ptr<Sink> sink(&StdoutQueue(), [](Sink*) {});
  return sink;
}

QueuedSink::Counts StdoutCounts() { return StdoutQueue().counts(); }

void MemorySink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) lines_.emplace_back(line);
}

void MemorySink::WriteLast(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_ && !line.empty()) lines_.emplace_back(line);
  closed_ = true;
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

}  // namespace zelvar::log
