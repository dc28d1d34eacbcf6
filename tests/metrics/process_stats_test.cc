#include "metrics/process_stats.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zelvar::metrics {
namespace {

// A stat line whose command name holds spaces and parentheses; fields are
// counted from the last ')'.
constexpr std::string_view kStat =
    "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 800 0 0 0 "
    "250 150 0 0 20 0 7 0 12345 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 "
    "1 0 0 0 0 0\n";

TEST(ProcessStatsTest, ParsesTheStatLine) {
  ProcessStats s;
  // The arguments after the text are the boot time, ticks per second and page size. A start of
  // 12345 ticks at 100 per second is 123.45 s after boot, and 2560 pages of 4096 bytes give the
  // resident size.
  ASSERT_TRUE(ParseProcStat(kStat, 1700000000, 100, 4096, &s));
  EXPECT_DOUBLE_EQ(*s.cpuSeconds, 4.0);  // (250 + 150) ticks at 100 per second
  EXPECT_EQ(*s.threads, 7u);
  EXPECT_EQ(*s.virtualBytes, 104857600u);
  EXPECT_EQ(*s.residentBytes, 2560u * 4096u);
  EXPECT_DOUBLE_EQ(*s.startTimeSeconds, 1700000000 + 123.45);
}

TEST(ProcessStatsTest, RefusesTextOfAnotherShape) {
  for (std::string_view bad :
       {std::string_view(""), std::string_view("4242 (name) S 1 2 3"),
        std::string_view("no parenthesis at all"), kStat.substr(0, kStat.find(" 250 "))}) {
    SCOPED_TRACE(std::string(bad));
    ProcessStats s;
    EXPECT_FALSE(ParseProcStat(bad, 1, 100, 4096, &s));
    EXPECT_FALSE(s.cpuSeconds);
  }
  std::string letters(kStat);
  // A number with a letter inside must fail the whole parse, not be read as 2.
  letters.replace(letters.find(" 250 "), 5, " 2x0 ");
  ProcessStats s;
  EXPECT_FALSE(ParseProcStat(letters, 1, 100, 4096, &s));
}

TEST(ProcessStatsTest, ReadsThisProcess) {
  ProcessStats s = ReadProcessStats();
  // Must be an ASSERT, since the lines below dereference these optionals.
  ASSERT_TRUE(s.threads && s.residentBytes && s.openFds && s.maxFds && s.startTimeSeconds);
  EXPECT_GE(*s.threads, 1u);
  EXPECT_GT(*s.residentBytes, 0u);
  EXPECT_GE(*s.openFds, 3u);  // standard input, output and error
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(*s.maxFds, limit.rlim_cur);
  // A value above 1e9 shows that the start is Unix time, not seconds since boot.
  EXPECT_GT(*s.startTimeSeconds, 1e9);
  // time() drops the fraction of a second, so the extra 1 keeps a process started within the
  // current second below the bound.
  EXPECT_LT(*s.startTimeSeconds, static_cast<double>(time(nullptr)) + 1);
}

// The start time from /proc/stat's "btime" and this process's start in
// clock ticks since boot, as it reads outside a sandbox; btime is whole
// seconds, so this lies up to a second before the exact figure.
std::optional<double> StartFromBtime() {
  std::ifstream system_stat("/proc/stat");
  std::string line;
  double btime = 0;
  while (std::getline(system_stat, line)) {
    if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
  }
  std::ifstream self("/proc/self/stat");
  std::stringstream text;
  text << self.rdbuf();
  const std::string stat = text.str();
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;  // ends as field 22, the start; the fields begin at 3
  for (int number = 3; number <= 22; ++number) fields >> field;
  if (btime <= 0 || !fields) return std::nullopt;
  return btime + std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The installed service shows the process only its own part of /proc
// (ProcSubset=pid): /proc/stat is missing there. A thread of this test
// takes a mount namespace of its own with such a /proc (root only) and
// reads the stats in it; the namespace ends with the thread.
TEST(ProcessStatsTest, StartTimeWithOnlyTheProcessesPartOfProc) {
  const std::optional<double> reference = StartFromBtime();
  ASSERT_TRUE(reference);
  std::optional<ProcessStats> sandboxed;
  std::string skip;
  std::thread([&] {
    if (unshare(CLONE_NEWNS) != 0) {
      skip = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    // Private first, so that nothing mounted here reaches the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
      skip = std::string("no /proc of processes only: ") + std::strerror(errno);
      return;
    }
    if (access("/proc/stat", F_OK) == 0) {
      skip = "/proc/stat is still shown";
      return;
    }
    sandboxed = ReadProcessStats();
  }).join();
  if (!sandboxed) GTEST_SKIP() << skip;
  ASSERT_TRUE(sandboxed->startTimeSeconds);
  // Rounding aside, the reference lacks only btime's fraction of a second.
  EXPECT_GE(*sandboxed->startTimeSeconds, *reference - 0.01);
  EXPECT_LT(*sandboxed->startTimeSeconds, *reference + 1.01);
  EXPECT_TRUE(sandboxed->cpuSeconds && sandboxed->openFds && sandboxed->threads);
}

}  // namespace
}  // namespace zelvar::metrics
