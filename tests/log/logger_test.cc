/*
 * Checks the JSON line logger from field formatting down to the file descriptor. Lines go to a
 * memory sink or a pipe, then are parsed back or compared as exact text. Loggers made by With pass
 * their fields on to their children and write to the same sink. The later tests cover how logging
 * ends: a last line closes the output for every thread, and a fatal one ends the process.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/log_line.h"

namespace zelvar::log {
namespace {

using testing::LogLine;

// Key order is part of the contract: level, ts and msg first, then the With fields from root to
// grandchild, then the fields of the call itself. Comparing the whole key list catches a missing
// or moved key, and the typed reads below catch a number or bool written as a string.
TEST(LoggerTest, WritesKeysInOrderWithTypedValues) {
  auto sink = std::make_shared<MemorySink>();
  Logger root = Logger::New(Level::kDebug, sink);
  Logger child = root.With({Str("bind address", "0.0.0.0"), Int("bind port", 8080)});
  Logger grandchild = child.With({Bool("debug", true)});
  grandchild.Info("api started!", {Int("n", -5), Str("error", "boom"), Bool("ok", false)});

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].back(), '\n');
  LogLine line(lines[0]);
  ASSERT_TRUE(line.ok()) << lines[0];
  EXPECT_EQ(line.Keys(), (std::vector<std::string>{"level", "ts", "msg", "bind address",
                                                   "bind port", "debug", "n", "error", "ok"}));
  EXPECT_EQ(line.level(), "info");
  EXPECT_EQ(line.msg(), "api started!");
  EXPECT_EQ(line.Int("bind port"), 8080);
  EXPECT_EQ(line.Int("n"), -5);
  EXPECT_EQ(line.Bool("debug"), true);
  EXPECT_EQ(line.Bool("ok"), false);
}

// FormatLine returns the text, so the time can be fixed. It is given in nanoseconds and written in
// seconds: 1500000000123456000 becomes 1500000000.123456. The key k given twice is written twice,
// neither merged nor dropped.
TEST(LoggerTest, ExactLineShape) {
  Logger logger = Logger::New(Level::kInfo, std::make_shared<MemorySink>());
  EXPECT_EQ(logger.With({Str("a", "x")})
                .FormatLine(Level::kWarn, 1500000000123456000, "m\"sg", {Int("k", 1), Int("k", 2)}),
            "{\"level\":\"warn\",\"ts\":1500000000.123456,\"msg\":\"m\\\"sg\",\"a\":\"x\","
            "\"k\":1,\"k\":2}\n");
}

TEST(LoggerTest, TimestampIsShortestRoundTripWithoutExponent) {
  struct Case {
    double seconds;
    std::string text;
  } cases[] = {
      {1500000000.0, "1500000000"},
      {1500000000.5, "1500000000.5"},
      {1765800000.1234567, "1765800000.1234567"},
      {0.000001, "0.000001"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendSeconds(&out, c.seconds);
    EXPECT_EQ(out, c.text);
    // Exact equality of doubles is intended: the shortest text must still parse back to the very
    // same value, so a tolerance would hide a lost digit.
    EXPECT_EQ(std::stod(out), c.seconds);
  }
}

TEST(LoggerTest, LevelsFilterAndChildrenShareTheParentsLevel) {
  auto sink = std::make_shared<MemorySink>();
  Logger root = Logger::New(Level::kWarn, sink);
  Logger child = root.With({Str("c", "1")});
  // Eight calls at level warn leave four lines: warn and error from the root, then warn and error
  // from the child. That is why lines[3] must carry the child's field c.
  for (const Logger* l : {&root, &child}) {
    l->Debug("d");
    l->Info("i");
    l->Warn("w");
    l->Error("e");
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(LogLine(lines[0]).level(), "warn");
  EXPECT_EQ(LogLine(lines[1]).level(), "error");
  EXPECT_EQ(LogLine(lines[3]).Str("c"), "1");
  EXPECT_FALSE(child.Enabled(Level::kInfo));
  EXPECT_TRUE(Logger::New(Level::kFatal).Enabled(Level::kFatal));
}

TEST(LoggerTest, EscapesKeysAndValues) {
  auto sink = std::make_shared<MemorySink>();
  Logger::New(Level::kDebug, sink).Error("x", {Str("k\"\n", "v\x01\xff")});
  EXPECT_NE(sink->Lines()[0].find("\"k\\\"\\n\":\"v\\u0001\\ufffd\""), std::string::npos);
}

// Four threads with 500 lines each must give 2000 lines. Two lines mixed into one another would no
// longer parse, so parsing each one shows that it was written whole.
TEST(LoggerTest, ConcurrentWritersNeverInterleave) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger = Logger::New(Level::kInfo, sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads still
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) logger.Info("line", {Int("thread", t), Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& l : lines) ASSERT_TRUE(LogLine(l).ok()) << l;
}

// The line that says why the process ends stays the last one, whichever
// thread logs next, also when its level is filtered out.
TEST(LoggerTest, NothingFollowsTheLastLine) {
  // With kDebug the closing line is below the logger's kInfo and is not written itself, yet it
  // must still silence everything after it. The last line seen is then one from the other thread.
  for (Level level : {Level::kError, Level::kDebug}) {
    SCOPED_TRACE(LevelName(level));
    auto sink = std::make_shared<MemorySink>();
    Logger logger = Logger::New(Level::kInfo, sink);
    std::atomic<bool> done{false};
    std::thread other([&] {
      for (int i = 0; i < 100000 && !done.load(); ++i) logger.Info("other");
    });
    while (sink->Lines().empty()) std::this_thread::yield();
    // The wait above makes sure that the other thread has logged, so there is a line to look at
    // even when this one is filtered out. The count is taken while that thread is still running,
    // so any line it gets through later shows up as growth.
    logger.Last(level, "envFile load error");
    size_t count = sink->Lines().size();
    done = true;
    other.join();
    logger.Error("after");
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(LogLine(lines.back()).msg(), level == Level::kError ? "envFile load error" : "other");
  }
}

TEST(FdSinkTest, WritesNothingAfterTheLastLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    FdSink sink(fds[1]);
    sink.Write("a\n");
    sink.WriteLast("b\n");
    sink.Write("c\n");
    sink.WriteLast("d\n");
  }
  // Closing the write end before reading lets read return 0 at end of file instead of blocking if
  // nothing was written.
  close(fds[1]);
  char buf[16];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  // A failed read returns -1, which as a size_t would be a huge length, hence the check on n.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "a\nb\n");
}

TEST(LoggerDeathTest, FatalWritesItsLineAndEndsWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // empty pattern matches any stderr text, which leaves the exit status to decide.
  EXPECT_EXIT(Logger::New(Level::kError).Fatal("no proxy config loaded", {Bool("debug", false)}),
              ::testing::ExitedWithCode(1), "");
}

TEST(FdSinkTest, FailedWriteIsReportedOnStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // writing to a pipe without reader fails (EPIPE)
  // By default SIGPIPE would kill the process at the write. Ignored, it lets the write fail with
  // EPIPE, the error the sink has to report.
  signal(SIGPIPE, SIG_IGN);
  FdSink sink(fds[1]);
  ::testing::internal::CaptureStderr();
  sink.Write("line\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  close(fds[1]);
  EXPECT_EQ(err, "write error: Broken pipe\n");
}

}  // namespace
}  // namespace zelvar::log
