// QueuedSink: the process's log output. Callers (event loops, API threads)
// hand whole lines to a bounded queue and go on at once; a writer thread of
// the sink's own writes them to a file descriptor in the order they were
// queued, so the lines of one thread keep their order and lines never
// interleave. A reader that stops reading stalls only the writer: once the
// queue is full, further lines are dropped and counted, never waited for,
// and when the output flows again one line says how many were lost. A write
// that fails (the reader is gone) is counted and reported once on standard
// error; the line is lost.
//
// WriteLast waits for its line to be written, but only for a bounded time,
// so a process that ends on a stalled output still ends. Every member may
// be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "log/sink.h"

namespace zelvar::log {

class QueuedSink : public Sink {
 public:
  struct Options {
    // Bytes of lines queued or being written, beyond which lines are dropped.
    size_t max_queued_bytes = size_t{1} << 20;
    // How long WriteLast and Flush wait for the writer.
    std::chrono::milliseconds last_wait = std::chrono::seconds(2);
  };

  struct Counts {
    uint64_t dropped = 0;       // lines not queued: the queue was full
    uint64_t write_errors = 0;  // lines lost to a failed write
  };

  // Writes to `fd`, which the caller keeps open for the sink's life. Without
  // a writer thread (one cannot be started) lines are written by the caller.
  explicit QueuedSink(int fd);
  QueuedSink(int fd, Options options);
  // Flushes within the bounded wait, then lets the writer go.
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  void Write(std::string_view line) override;
  // Queues `line` even over the bound, drops every later line and waits,
  // within the bounded wait, until it is written.
  void WriteLast(std::string_view line) override;

  // Waits, within the bounded wait, until every line queued before the call
  // has been written (or its write failed); false when the wait ran out.
  bool Flush();

  Counts counts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the writer thread
};

// The counts of the process's standard output sink (StdoutSink).
QueuedSink::Counts StdoutCounts();

}  // namespace zelvar::log
