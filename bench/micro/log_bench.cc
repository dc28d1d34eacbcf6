// Cost of log calls: a call below the logger's level must return at once,
// without formatting or allocating; an enabled call shows the price of a
// whole line for comparison.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "alloc_counter.h"
#include "log/logger.h"
#include "log/queued_sink.h"
#include "log/sink.h"

namespace {

using zelvar::log::Int;
using zelvar::log::Level;
using zelvar::log::Logger;
using zelvar::log::Str;

// Takes lines and drops them, counting how many came.
class CountingSink : public zelvar::log::Sink {
 public:
  void Write(std::string_view line) override {
    ++lines;
    bytes += line.size();
  }
  void WriteLast(std::string_view line) override { Write(line); }
  uint64_t lines = 0;
  uint64_t bytes = 0;
};

void BM_LogDebugBelowLevel(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  Logger logger = Logger::New(Level::kInfo, sink).With({Str("bindPort", "9000")});
  std::string_view client = "127.0.0.1:40000";
  int64_t n = 0;
  const uint64_t allocs_before = zelvar::bench::AllocationCount();
  for (auto _ : state) {
    logger.Debug("new client connection", {Str("client", client), Int("seq", n++)});
    benchmark::ClobberMemory();
  }
  const uint64_t allocs = zelvar::bench::AllocationCount() - allocs_before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  if (sink->lines != 0) state.SkipWithError("a debug call below the level wrote a line");
  if (allocs != 0) state.SkipWithError("a debug call below the level allocated");
}
BENCHMARK(BM_LogDebugBelowLevel);

void BM_LogInfoWritten(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  Logger logger = Logger::New(Level::kInfo, sink).With({Str("bindPort", "9000")});
  std::string_view client = "127.0.0.1:40000";
  int64_t n = 0;
  const uint64_t allocs_before = zelvar::bench::AllocationCount();
  for (auto _ : state) {
    logger.Info("new client connection", {Str("client", client), Int("seq", n++)});
  }
  const uint64_t allocs = zelvar::bench::AllocationCount() - allocs_before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(sink->bytes));
  if (sink->lines != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("an info call on an info logger did not write its line");
  }
}
BENCHMARK(BM_LogInfoWritten);

// What a caller pays for an enabled line on the process's kind of sink: the
// queued sink hands it to its writer thread (here writing to /dev/null).
void BM_LogInfoQueued(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sink = std::make_shared<zelvar::log::QueuedSink>(fd);
  Logger logger = Logger::New(Level::kInfo, sink).With({Str("bindPort", "9000")});
  std::string_view client = "127.0.0.1:40000";
  int64_t n = 0;
  for (auto _ : state) {
    logger.Info("new client connection", {Str("client", client), Int("seq", n++)});
  }
  sink->Flush();
  state.counters["dropped"] = static_cast<double>(sink->counts().dropped);
  sink.reset();
  ::close(fd);
}
BENCHMARK(BM_LogInfoQueued);

}  // namespace
