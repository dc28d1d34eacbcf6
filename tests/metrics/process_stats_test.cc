/*
 * Checks how process figures are read from a Linux stat line, first on a fixed text with known
 * numbers, then on malformed ones, and last on the running test process itself.
 */
#include "metrics/process_stats.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace zelvar::metrics
