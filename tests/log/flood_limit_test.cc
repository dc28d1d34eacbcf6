#include "log/flood_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "support/log_line.h"

namespace zelvar::log {
namespace {

using testing::LogLine;

constexpr int64_t kSecond = 1000000000;

// Times far ahead of the steady clock, so that the background flusher
// stays out of tests that drive the windows by hand.
int64_t FarAhead() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         3600 * kSecond;
}

struct Logged {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger = Logger::New(Level::kDebug, sink).With({Str("name", "p1")});

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> out;
    for (const auto& l : sink->Lines()) out.emplace_back(l);
    return out;
  }
};

TEST(FloodLimitTest, TenLinesPerSecondThenOneCountOfTheRest) {
  Logged log;
  FloodLimitedLog limited(&log.logger, Level::kWarn, "realLen incorrect");
  const int64_t t0 = FarAhead();
  for (int i = 0; i < 25; ++i) limited.WriteAt(t0 + i * 1000, {Int("realLen", 3000 + i)});
  std::vector<LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Written lines are exactly what the logger writes.
    EXPECT_EQ(lines[i].Keys(), (std::vector<std::string>{"level", "ts", "msg", "name", "realLen"}));
    EXPECT_EQ(lines[i].Int("realLen"), 3000 + i);
  }

  // The first call of the next window writes the count, then its own line.
  limited.WriteAt(t0 + kSecond, {Int("realLen", 1)});
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10].Keys(),
            (std::vector<std::string>{"level", "ts", "msg", "name", "suppressed"}));
  EXPECT_EQ(lines[10].level(), "warn");
  EXPECT_EQ(lines[10].msg(), "realLen incorrect");
  EXPECT_EQ(lines[10].Str("name"), "p1");
  EXPECT_EQ(lines[10].Int("suppressed"), 15);
  EXPECT_EQ(lines[11].Int("realLen"), 1);

  // A window without excess writes no count.
  for (int i = 0; i < 9; ++i) limited.WriteAt(t0 + kSecond + 10 + i, {Int("realLen", 2)});
  limited.WriteAt(t0 + 3 * kSecond, {Int("realLen", 3)});
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 22u);
  int counts = 0;
  for (const LogLine& l : lines) counts += l.Has("suppressed") ? 1 : 0;
  EXPECT_EQ(counts, 1);
}

TEST(FloodLimitTest, EachMessageAndEachSourceHasItsOwnLimit) {
  Logged log;
  FloodLimitedLog a(&log.logger, Level::kWarn, "realLen incorrect");
  const Logger other = log.logger.With({Str("name", "p2")});
  FloodLimitedLog b(&other, Level::kWarn, "realLen incorrect");
  FloodLimitedLog dial(&log.logger, Level::kError, "upd proxy failed to dial");
  const int64_t t0 = FarAhead();
  for (int i = 0; i < 30; ++i) {
    a.WriteAt(t0 + i, {});
    b.WriteAt(t0 + i, {});
    dial.WriteAt(t0 + i, {Err("socket: too many open files")});
  }
  std::map<std::string, int> per_message;
  for (const LogLine& l : log.Lines()) ++per_message[l.level() + " " + l.msg()];
  EXPECT_EQ(per_message["warn realLen incorrect"], 20);
  EXPECT_EQ(per_message["error upd proxy failed to dial"], 10);
}

TEST(FloodLimitTest, BelowTheLevelNothingIsWrittenOrCounted) {
  auto sink = std::make_shared<MemorySink>();
  const Logger quiet = Logger::New(Level::kError, sink);
  FloodLimitedLog limited(&quiet, Level::kWarn, "realLen incorrect");
  for (int i = 0; i < 50; ++i) limited.Write({});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(sink->Lines().empty());
  FloodLimitedLog unset;
  unset.Write({});  // a default one writes nothing and does not fail
}

// When the flood stops, the count still comes out, from the flusher, about
// a second after its window opened.
TEST(FloodLimitTest, TheCountComesOutWithoutAFurtherCall) {
  Logged log;
  {
    const Logger owners = log.logger;
    FloodLimitedLog limited(&owners, Level::kError, "upd proxy failed to dial");
    for (int i = 0; i < 100; ++i) limited.Write({Err("socket: too many open files")});
  }  // the owner, and the logger it wrote with, may go away meanwhile
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int64_t written = 0, suppressed = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    written = suppressed = 0;
    for (const LogLine& l : log.Lines()) {
      if (l.Has("suppressed")) {
        suppressed += l.Int("suppressed");
      } else {
        ++written;
        EXPECT_EQ(l.Str("error"), "socket: too many open files");
      }
    }
    if (written + suppressed == 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(written, 10);  // more only if the loop crossed a window
  EXPECT_EQ(written + suppressed, 100);
}

// Several threads share one limit: every call is either written or
// counted, and no window writes more than ten.
TEST(FloodLimitTest, ConcurrentCallersKeepTheExactTotal) {
  Logged log;
  FloodLimitedLog limited(&log.logger, Level::kWarn, "realLen incorrect");
  const int64_t t0 = FarAhead();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) limited.WriteAt(t0 + (t * 500 + i) % 7, {});
    });
  }
  for (auto& th : threads) th.join();
  limited.WriteAt(t0 + 2 * kSecond, {});  // opens the next window: writes the count
  int64_t written = 0, suppressed = 0;
  for (const LogLine& l : log.Lines()) {
    if (l.Has("suppressed")) {
      suppressed += l.Int("suppressed");
    } else {
      ++written;
    }
  }
  EXPECT_EQ(written, 11);  // ten, plus the next window's first
  EXPECT_EQ(suppressed, 1990);
}

}  // namespace
}  // namespace zelvar::log
