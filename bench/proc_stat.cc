/*
 * Takes one reading of a process from two /proc files: CPU time from stat, then memory and thread
 * count from status. The CPU figure is cumulative, so usage over a window is the difference of two
 * samples. ok is set only after both files were read; a process that exits in between can leave
 * cpu_seconds filled with ok still false.
 */
#include "proc_stat.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zelvar::bench {
namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Keys start with a newline so they match only at the start of a line. strtoll skips the padding
// and stops at the unit, so "VmRSS:   5120 kB" gives 5120; a missing key gives 0.
int64_t StatusValue(const std::string& status, const char* key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

ProcSample SampleProcess(pid_t pid) {
  ProcSample s;
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!ReadFile(base + "/stat", &stat)) return s;
  // The command name is in parentheses and may hold spaces: count fields
  // from the last ')'. Field 3 (state) follows it; utime and stime are
  // fields 14 and 15.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(stat.substr(close + 1));
  std::string word;
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && fields >> word; ++field) {
    if (field == 14) utime = std::strtoull(word.c_str(), nullptr, 10);
    if (field == 15) stime = std::strtoull(word.c_str(), nullptr, 10);
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  // Clock ticks to seconds: 250 user and 50 system ticks at 100 per second give 3.0.
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);

  std::string status;
  if (!ReadFile(base + "/status", &status)) return s;
  s.rss_kib = StatusValue(status, "\nVmRSS:");
  s.hwm_kib = StatusValue(status, "\nVmHWM:");
  s.threads = StatusValue(status, "\nThreads:");
  s.ok = true;
  return s;
}

}  // namespace zelvar::bench
