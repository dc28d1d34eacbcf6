// The queued sink over real pipes: a stalled reader holds up no writer and
// costs counted drops, told in one line once the output flows again; each
// thread's lines keep their order; the last line waits only so long; a
// reader that is gone costs counted write errors, told once on stderr.
#include "log/queued_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/log_line.h"

namespace zelvar::log {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the test drains when it wants to.
struct Pipe {
  Pipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  // Reads what is there now.
  void Drain() {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  int fds[2] = {-1, -1};
  std::string text;
};

std::string Numbered(int n) { return "line " + std::to_string(n) + std::string(90, '.') + "\n"; }

TEST(QueuedSinkTest, AStalledReaderCostsCountedDropsToldOnceItReadsAgain) {
  Pipe pipe;
  QueuedSink sink(pipe.fds[1], QueuedSink::Options{2000, 100ms});
  constexpr int kLines = 500;  // 50 KB against a 4 KB pipe and a 2 KB queue
  for (int i = 0; i < kLines; ++i) sink.Write(Numbered(i));
  const uint64_t dropped = sink.counts().dropped;
  EXPECT_GT(dropped, 0u);

  // Drained until the counts come: one line for each stretch of drops.
  std::vector<std::string> lines;
  uint64_t told = 0;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        pipe.Drain();
        lines.clear();
        told = 0;
        for (const std::string& line : pipe.Lines()) {
          testing::LogLine parsed(line);
          if (parsed.ok() && parsed.msg() == "log lines dropped") {
            EXPECT_EQ(parsed.level(), "error");
            EXPECT_EQ(parsed.Keys(), (std::vector<std::string>{"level", "ts", "msg", "dropped"}));
            told += static_cast<uint64_t>(parsed.Int("dropped"));
          } else {
            lines.push_back(line);
          }
        }
        // Lines still queued behind the last count may come after it.
        return told == dropped && lines.size() + dropped >= static_cast<size_t>(kLines);
      },
      10s));
  // What was written came whole and in order; with the drops, every line.
  int last = -1;
  for (const std::string& line : lines) {
    const int n = std::stoi(line.substr(5));
    EXPECT_GT(n, last);
    EXPECT_EQ(line + "\n", Numbered(n));
    last = n;
  }
  EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kLines));
  EXPECT_EQ(sink.counts().write_errors, 0u);
}

TEST(QueuedSinkTest, TheLastLineWaitsOnlySoLongAndNothingFollowsIt) {
  Pipe pipe;
  QueuedSink sink(pipe.fds[1], QueuedSink::Options{1 << 20, 200ms});
  for (int i = 0; i < 100; ++i) sink.Write(Numbered(i));  // the pipe is full
  sink.WriteLast("last\n");                                // returns on a stalled reader
  sink.Write("after\n");
  ASSERT_TRUE(testing::Eventually([&] {
    pipe.Drain();
    return pipe.text.size() >= 100 * Numbered(0).size() + 5;
  }));
  EXPECT_EQ(pipe.Lines().back(), "last");
  EXPECT_EQ(sink.counts().dropped, 0u);
}

TEST(QueuedSinkTest, EachThreadsLinesKeepTheirOrder) {
  Pipe pipe;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  {
    QueuedSink sink(pipe.fds[1], QueuedSink::Options{size_t{64} << 20, 10s});
    std::thread reader([&] {
      testing::Eventually(
          [&] {
            pipe.Drain();
            return std::count(pipe.text.begin(), pipe.text.end(), '\n') ==
                   kThreads * kPerThread;
          },
          60s);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < kPerThread; ++i) {
          sink.Write(std::to_string(t) + " " + std::to_string(i) + "\n");
        }
      });
    }
    for (std::thread& w : writers) w.join();
    reader.join();
    EXPECT_EQ(sink.counts().dropped, 0u);
  }
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : pipe.Lines()) {
    const int t = std::stoi(line);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[static_cast<size_t>(t)]) << line;
    ++next[static_cast<size_t>(t)];
  }
  for (int n : next) EXPECT_EQ(n, kPerThread);
}

TEST(QueuedSinkTest, AGoneReaderCostsCountedErrorsToldOnceOnStandardError) {
  Pipe pipe;
  close(pipe.fds[0]);
  pipe.fds[0] = -1;
  signal(SIGPIPE, SIG_IGN);
  ::testing::internal::CaptureStderr();
  {
    QueuedSink sink(pipe.fds[1]);
    for (int i = 0; i < 5; ++i) {
      sink.Write(Numbered(i));
      EXPECT_TRUE(sink.Flush());
    }
    EXPECT_EQ(sink.counts().write_errors, 5u);
    EXPECT_EQ(sink.counts().dropped, 0u);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "write error: Broken pipe\n");
}

}  // namespace
}  // namespace zelvar::log
