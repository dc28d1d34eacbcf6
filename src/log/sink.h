// Sink: where finished log lines go. Lines of different threads never
// interleave. The standard one queues each line for a writer thread of its
// own (see QueuedSink); FdSink writes each line with one write call under
// a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole line (the newline included). Must be thread-safe.
  virtual void Write(std::string_view line) = 0;
  // Writes `line` (none when empty) as the last one: every later line is
  // dropped. For a process about to end, so that no other thread's line can
  // follow the one that says why.
  virtual void WriteLast(std::string_view line) = 0;
};

// Writes to a file descriptor (standard output by default). A failed write
// is reported as a plain line on standard error.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;
  void WriteLast(std::string_view line) override;

 private:
  void WriteLocked(std::string_view line);

  std::mutex mu_;
  int fd_;
  bool closed_ = false;
};

// The process-wide sink on standard output, shared by every logger: a
// QueuedSink, so that a stalled reader holds up no caller.
std::shared_ptr<Sink> StdoutSink();

// Keeps lines in memory; for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  void WriteLast(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace zelvar::log
