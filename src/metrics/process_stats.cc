#include "metrics/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

namespace zelvar::metrics {
namespace {

// The whole content of a small /proc file, or nothing.
std::optional<std::string> ReadSmallFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // Reads on until end of file, because /proc files commonly report a size of 0 and so cannot be
  // sized first.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) break;  // no /proc file we read is this long
  }
  ::close(fd);
  return text;
}

// Digits must fill the whole view: "12" passes, while "12x", "-1" and an empty view fail. Use *v
// after a true result only.
bool ParseUint(std::string_view s, uint64_t* v) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), *v);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The boot time in seconds since the epoch: the realtime clock less the
// time since boot on the clock that /proc/<pid>/stat counts start times
// with (CLOCK_BOOTTIME, suspend included). This is the figure /proc/stat
// gives as "btime", there in whole seconds, but needs no file: a sandbox
// that shows processes only (systemd's ProcSubset=pid) hides /proc/stat.
std::optional<double> BootTime() {
  timespec real{};
  timespec sinceBoot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0) return std::nullopt;
  if (clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return std::nullopt;
  return Seconds(real) - Seconds(sinceBoot);
}

std::optional<uint64_t> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory stream's own descriptor
}

}  // namespace

bool ParseProcStat(std::string_view text, double bootTimeSeconds, long ticksPerSecond,
                   long pageSize, ProcessStats* out) {
  // The command name (field 2) is in parentheses and may hold anything, so
  // the fields are counted from the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return false;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  size_t pos = close + 1;
  // Field 24 is the last one needed, and fields 3 to 24 make 22 entries, so the rest of the line
  // is not split.
  while (pos < text.size() && fields.size() < 22) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    size_t end = text.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 22) return false;
  // Takes the 1-based field number of the stat line: field 14 is fields[11].
  auto field = [&](int number, uint64_t* v) { return ParseUint(fields[number - 3], v); };
  uint64_t utime, stime, threads, start, vsize, rss;
  // All six values go into locals first, so a bad field returns before anything in out is set.
  if (!field(14, &utime) || !field(15, &stime) || !field(20, &threads) || !field(22, &start) ||
      !field(23, &vsize) || !field(24, &rss)) {
    return false;
  }
  const double ticks = static_cast<double>(ticksPerSecond);
  // With 100 ticks per second, utime 250 and stime 50 give 3.0 seconds.
  out->cpuSeconds = static_cast<double>(utime + stime) / ticks;
  out->threads = threads;
  out->virtualBytes = vsize;
  out->residentBytes = rss * static_cast<uint64_t>(pageSize > 0 ? pageSize : 4096);
  // The start field counts ticks since boot, so without a boot time (passed as 0) startTimeSeconds
  // stays empty.
  if (bootTimeSeconds > 0)
    out->startTimeSeconds = bootTimeSeconds + static_cast<double>(start) / ticks;
  return true;
}

ProcessStats ReadProcessStats() {
  ProcessStats s;
  if (auto text = ReadSmallFile("/proc/self/stat")) {
    ParseProcStat(*text, BootTime().value_or(0), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), &s);
  }
  s.openFds = CountOpenFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) s.maxFds = limit.rlim_cur;
  return s;
}

}  // namespace zelvar::metrics
