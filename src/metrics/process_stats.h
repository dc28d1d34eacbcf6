// ProcessStats: what the kernel tells about this process (CPU time, memory,
// descriptors, threads, start time), read for a scrape from the process's
// own entries of /proc only, so that a sandbox showing nothing else of /proc
// (systemd's ProcSubset=pid) leaves every figure. Any thread may call
// ReadProcessStats; it only reads files and clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvar::metrics {

struct ProcessStats {
  std::optional<double> cpuSeconds;  // user + system
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> virtualBytes;
  std::optional<uint64_t> openFds;
  std::optional<uint64_t> maxFds;  // soft limit
  std::optional<uint64_t> threads;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

// Reads the stats of the calling process.
ProcessStats ReadProcessStats();

// Parses the text of /proc/<pid>/stat into `out` (CPU, memory, threads and,
// with the boot time and clock ticks given, the start time). False when the
// text is not of that form; `out` is then unchanged.
bool ParseProcStat(std::string_view text, double bootTimeSeconds, long ticksPerSecond,
                   long pageSize, ProcessStats* out);

}  // namespace zelvar::metrics
