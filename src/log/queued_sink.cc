#include "log/queued_sink.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "log/logger.h"

namespace zelvar::log {

struct QueuedSink::State {
  State(int fd_in, Options options_in) : fd(fd_in), options(options_in) {}

  const int fd;
  const Options options;

  std::mutex mu;
  std::condition_variable queued;   // a line queued, or stop
  std::condition_variable written;  // done caught up with more lines
  std::deque<std::string> lines;
  size_t bytes = 0;             // queued or being written
  uint64_t accepted = 0;        // lines queued so far
  uint64_t done = 0;            // of those, written or failed
  uint64_t unreported = 0;      // drops not yet told in a line
  bool closed = false;          // WriteLast ran: later lines are dropped
  bool stop = false;            // the sink is gone: the writer ends
  bool threaded = false;        // a writer thread runs

  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> writeErrors{0};
  bool failing = false;  // writer only: the last write failed

  // Writes `text`, whole lines only, to the descriptor. Returns how many of
  // its `count` lines were lost to a failed write.
  uint64_t WriteOut(const std::string& text, uint64_t count) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        // Told once for a run of failures: a vanished reader fails every line.
        if (!failing) {
          failing = true;
          std::string msg = "write error: ";
          msg += std::strerror(err);
          msg += '\n';
          ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
          (void)ignored;
        }
        // Lines begun but not finished count as lost.
        const size_t sent = text.size() - left;
        const uint64_t whole = static_cast<uint64_t>(
            std::count(text.data(), text.data() + sent, '\n'));
        return count - std::min(count, whole);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    failing = false;
    return 0;
  }

  static std::string DroppedLine(uint64_t n) {
    std::string line = "{\"level\":\"error\",\"ts\":";
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    AppendSeconds(&line, static_cast<double>(now) / 1e9);
    line.append(",\"msg\":\"log lines dropped\",\"dropped\":");
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    line.append(buf, res.ptr);
    line.append("}\n");
    return line;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      queued.wait(lock, [this] { return stop || !lines.empty(); });
      if (lines.empty()) return;  // stopping with nothing left
      std::deque<std::string> batch;
      batch.swap(lines);
      lock.unlock();
      std::string text;
      size_t size = 0;
      for (const std::string& l : batch) size += l.size();
      text.reserve(size);
      for (const std::string& l : batch) text.append(l);
      const uint64_t count = batch.size();
      uint64_t lost = WriteOut(text, count);
      lock.lock();
      if (lost > 0) writeErrors.fetch_add(lost, std::memory_order_relaxed);
      bytes -= size;
      done += count;
      written.notify_all();
      // The output flows again: say how many lines it missed.
      if (lost == 0 && unreported > 0) {
        const uint64_t n = std::exchange(unreported, 0);
        lock.unlock();
        const uint64_t reportLost = WriteOut(DroppedLine(n), 1);
        lock.lock();
        if (reportLost > 0) {
          writeErrors.fetch_add(reportLost, std::memory_order_relaxed);
          unreported += n;
        }
      }
    }
  }

  // Without a writer thread, under mu.
  void WriteNow(std::string_view line) {
    const uint64_t lost = WriteOut(std::string(line), 1);
    if (lost > 0) writeErrors.fetch_add(lost, std::memory_order_relaxed);
  }

  // Queues a line, under mu; false when it is dropped.
  bool Push(std::string_view line, bool overBound) {
    if (!overBound && bytes + line.size() > options.max_queued_bytes) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      ++unreported;
      return false;
    }
    lines.emplace_back(line);
    bytes += line.size();
    ++accepted;
    return true;
  }

  // Waits until `target` lines are done, within the bounded wait.
  bool WaitDone(std::unique_lock<std::mutex>& lock, uint64_t target) {
    return written.wait_for(lock, options.last_wait, [&] { return done >= target; });
  }
};

QueuedSink::QueuedSink(int fd) : QueuedSink(fd, Options{}) {}

QueuedSink::QueuedSink(int fd, Options options)
    : state_(std::make_shared<State>(fd, options)) {
  try {
    std::thread([state = state_] { state->Run(); }).detach();
    state_->threaded = true;
  } catch (const std::system_error&) {
    // Lines are then written by their callers.
  }
}

QueuedSink::~QueuedSink() {
  Flush();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->queued.notify_all();
  // The writer holds the state; a writer stuck on a stalled output is let
  // go rather than waited for.
}

void QueuedSink::Write(std::string_view line) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) return;
    if (!s.threaded) {
      s.WriteNow(line);
      return;
    }
    if (!s.Push(line, false)) return;
  }
  s.queued.notify_one();
}

void QueuedSink::WriteLast(std::string_view line) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed) return;
  s.closed = true;
  if (!s.threaded) {
    if (!line.empty()) s.WriteNow(line);
    return;
  }
  if (!line.empty()) s.Push(line, true);
  const uint64_t target = s.accepted;
  s.queued.notify_one();
  s.WaitDone(lock, target);
}

bool QueuedSink::Flush() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.threaded) return true;
  return s.WaitDone(lock, s.accepted);
}

QueuedSink::Counts QueuedSink::counts() const {
  return Counts{state_->dropped.load(std::memory_order_relaxed),
                state_->writeErrors.load(std::memory_order_relaxed)};
}

}  // namespace zelvar::log
