// The supervisor's rules with a short pause, a clock the test sets and an
// exit function that records the status instead of ending the process.
#include "proxy/watch_file_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "log/sink.h"
#include "support/log_line.h"
#include "support/process.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = WatchFileSupervisorOptions::Clock;
using zelvar::testing::LogLine;

// Drives the supervisor's Run on a second thread against a real temporary file, while the test
// controls time and the exit call. A test usually writes the file, calls Start, uses
// WaitClockReads to be sure that checks took place, changes the file or the clock, and collects
// the status with Finish. The log lines in the memory sink show which rule applied. Clock value
// and read count are atomics because both threads use them; a clock value that the countdown
// depends on must be set before Start.
constexpr auto kWait = 10s;  // generous bound for anything expected to happen

class SupervisorTest : public ::testing::Test {
 public:
  SupervisorTest() : path_(dir_.path() + "/watch.env") {}

  // The supervisor's thread uses the fixture's members, so it must end before they are destroyed.
  // Stop comes first because waiting on a Run that still watches would never return. After Finish
  // the future is no longer valid, hence the check.
  ~SupervisorTest() override {
    if (supervisor_ != nullptr) {
      supervisor_->Stop();
      if (result_.valid()) result_.wait();
    }
  }

  // Writes the watch file whole (a new file moved into place), so that a
  // check never sees it half written.
  void WriteFile(const std::string& content) {
    std::string tmp = dir_.Write("watch.env.tmp", content);
    ASSERT_EQ(std::rename(tmp.c_str(), path_.c_str()), 0);
  }
  // Public, like WriteFile, because the lambdas in the RereadFailureCase table call it from
  // outside the class.
  void RemoveFile() { ASSERT_EQ(std::remove(path_.c_str()), 0); }

 protected:

  // Runs the supervisor on a thread of its own; `inherited`: as a process
  // an upgrade started.
  void Start(std::optional<WatchFileState> inherited = std::nullopt) {
    WatchFileSupervisorOptions options;
    if (inherited) options.inherited = std::make_shared<const WatchFileState>(*inherited);
    options.interval = 5ms;
    options.now = [this] {
      ++clock_reads_;
      return Clock::time_point(std::chrono::nanoseconds(now_ns_.load()));
    };
    options.exit = [this](int status) { exits_.push_back(status); };
    supervisor_ = std::make_unique<WatchFileSupervisor>(
        log::Logger::New(log::Level::kDebug, sink_), path_, std::move(options));
    result_ = std::async(std::launch::async, [this] { return supervisor_->Run(); });
  }

  // The status Run came back with, or nothing when it was stopped.
  std::optional<int> Finish() {
    // On a timeout the supervisor is stopped, as get() would otherwise block for good. get() also
    // empties the future, so call Finish once and don't call Finished after it. `exits_` is read
    // only after get(), when the other thread no longer writes to it.
    if (result_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the supervisor did not end";
      supervisor_->Stop();
    }
    std::optional<int> status = result_.get();
    if (status.has_value()) {
      EXPECT_EQ(exits_, std::vector<int>{*status});
    }
    return status;
  }

  bool Finished() { return result_.wait_for(0s) == std::future_status::ready; }

  // Returns once the supervisor has read the clock `n` more times, that is,
  // gone through whole checks (or countdown steps) since the call.
  void WaitClockReads(int n) {
    // With 7 reads so far and `n` = 2 this waits for the 9th; the work between the 8th and 9th is
    // then one whole check begun after the call. It also returns early if Run ended, so callers
    // assert that it didn't.
    int target = clock_reads_.load() + n;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (clock_reads_.load() < target && !Finished()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no check happened";
      std::this_thread::sleep_for(1ms);
    }
  }

  void SetClock(Clock::duration since_epoch) {
    now_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  }

  std::vector<LogLine> Lines() {
    std::vector<LogLine> lines;
    for (const std::string& l : sink_->Lines()) lines.emplace_back(l);
    return lines;
  }

  // Waits until a line with `msg` was written.
  void WaitForLine(const std::string& msg) {
    // Compares whole messages and rescans all lines on each pass. A timeout is a fatal failure but
    // leaves only this helper; the test body goes on.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      for (const LogLine& l : Lines()) {
        if (l.msg() == msg) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no line " << msg;
      std::this_thread::sleep_for(1ms);
    }
  }

  zelvar::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::atomic<int64_t> now_ns_{1'700'000'000'000'000'000};
  std::atomic<int> clock_reads_{0};
  std::vector<int> exits_;  // written by the supervisor's thread, read after it ended
  std::unique_ptr<WatchFileSupervisor> supervisor_;
  std::future<std::optional<int>> result_;
};

// `before` and `after` are complete file contents, not bare values.
struct ChangeCase {
  const char* name;
  std::string before;
  std::string after;
  std::string current;  // "currentRoomId" of the info line
};

// Makes gtest show the case by its name in failure output.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeTest : public SupervisorTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, ChangedValueEndsWithStatusZero) {
  const ChangeCase& c = GetParam();
  WriteFile(c.before);
  Start();
  // The old value must be loaded before the file is replaced; otherwise the new one would count as
  // the starting value and nothing would change.
  WaitClockReads(2);
  ASSERT_FALSE(Finished());
  WriteFile(c.after);
  EXPECT_EQ(Finish(), 0);

  std::vector<LogLine> lines = Lines();
  // Just the start line and the change line: checks that find the same value write nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level(), "debug");
  EXPECT_EQ(lines[0].Keys(), (std::vector<std::string>{"level", "ts", "msg"}));
  EXPECT_EQ(lines[1].level(), "info");
  EXPECT_EQ(lines[1].msg(), "envfile item");
  EXPECT_EQ(lines[1].Keys(), (std::vector<std::string>{"level", "ts", "msg", "currentRoomId"}));
  EXPECT_EQ(lines[1].Str("currentRoomId"), c.current);
}

// An empty value is a change here, though at start it is an error. ThroughPlaceholder's second
// file has no `roomId` line: the earlier `r%(id)s` is kept and expanded again with the new `id`,
// so r1 becomes r2. Quotes preserve the leading space, which makes " abc" differ from "abc".
INSTANTIATE_TEST_SUITE_P(
    Rules, ChangeTest,
    ::testing::Values(ChangeCase{"NewValue", "roomId=100\n", "roomId=101\n", "101"},
                      ChangeCase{"LetterCase", "roomId=abc\n", "roomId=ABC\n", "ABC"},
                      ChangeCase{"OneMoreCharacter", "roomId=abc\n", "roomId=abcd\n", "abcd"},
                      ChangeCase{"EmptyValue", "roomId=abc\n", "roomId=\n", ""},
                      ChangeCase{"QuotedSpaces", "roomId=abc\n", "roomId=\" abc\"\n", " abc"},
                      ChangeCase{"ThroughPlaceholder", "id=1\nroomId=r%(id)s\n", "id=2\n", "r2"},
                      ChangeCase{"UnderNamedDefault", "roomId=1\n", "[DEFAULT]\nroomId=2\n",
                                 "2"}),
    [](const ::testing::TestParamInfo<ChangeCase>& p) { return std::string(p.param.name); });

TEST_F(SupervisorTest, StartLineNamesTheValue) {
  WriteFile("roomId=100\n");
  Start();
  WaitClockReads(2);
  supervisor_->Stop();
  // Being stopped gives no status at all, which sets it apart from ending with 0.
  EXPECT_EQ(Finish(), std::nullopt);
  std::vector<LogLine> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg(), "envfile item 100");
}

class SameValueTest : public SupervisorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SameValueTest, SameValueWrittenDifferentlyKeepsRunning) {
  WriteFile("roomId=100\n");
  Start();
  WaitClockReads(2);
  WriteFile(GetParam());
  WaitClockReads(3);  // at least two whole checks of the new content
  ASSERT_FALSE(Finished());
  supervisor_->Stop();
  EXPECT_EQ(Finish(), std::nullopt);
  EXPECT_EQ(Lines().size(), 1u);  // only the start line
}

// The value is compared after parsing, so spacing, quotes, comments, line ends and a UTF-8 byte
// order mark don't count. A `roomId` in `[room]` is ignored, which is why 999 does no harm, and
// keys are case-sensitive, so `RoomId=555` is another key. Even an empty file leaves the old 100
// in force.
INSTANTIATE_TEST_SUITE_P(
    Rules, SameValueTest,
    ::testing::Values("roomId = 100\n", "  roomId\t=100  \r\n", "roomId=\"100\"\n",
                      "roomId='100'\n", "roomId=100 ; written by the launcher\n",
                      "roomId: 100 # note\n", "\xEF\xBB\xBFroomId=100\n",
                      "[DEFAULT]\nroomId=100\n[room]\nroomId=999\n",
                      "other=1\n",  // the line deleted: the old value stays
                      "RoomId=555\nroomid=555\n", ""));

struct StartFailureCase {
  const char* name;
  std::string content;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class EmptyAtStartTest : public SupervisorTest,
                         public ::testing::WithParamInterface<StartFailureCase> {};

// A file that can be read but yields no value ends the run at once, without a countdown. As a
// process exit status, -1 shows up as 255.
TEST_P(EmptyAtStartTest, EndsWithStatusMinusOne) {
  WriteFile(GetParam().content);
  Start();
  EXPECT_EQ(Finish(), -1);
  std::vector<LogLine> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level(), "error");
  EXPECT_EQ(lines[0].msg(), "envFile load error");
  // Only level, ts and msg: the line carries no extra field.
  EXPECT_EQ(lines[0].Keys().size(), 3u);
}

// Several of these contents are accepted while running, where an earlier value can stand in; at
// start there is none.
INSTANTIATE_TEST_SUITE_P(
    Rules, EmptyAtStartTest,
    ::testing::Values(StartFailureCase{"EmptyFile", ""},
                      StartFailureCase{"NoRoomId", "other=1\n"},
                      StartFailureCase{"EmptyValue", "roomId=\n"},
                      StartFailureCase{"EmptyQuotes", "roomId=\"\" ; none\n"},
                      StartFailureCase{"OtherCase", "RoomId=1\n"},
                      StartFailureCase{"OtherSection", "[room]\nroomId=1\n"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& p) { return std::string(p.param.name); });

TEST_F(SupervisorTest, UnreadableAtStartCountsDownFromStart) {
  WriteFile("roomId=1\nbroken line\n");
  // Set before Start because the countdown is measured from the time read at start, here 1000 s.
  SetClock(1000s);
  Start();
  WaitForLine("Fail to read file " + path_ + ": line 2: key line has no \"=\" or \":\"");
  // A readable file with another value no longer matters: the file is not
  // read again.
  WriteFile("roomId=2\n");
  SetClock(1120s);  // exactly 120 s: not yet
  WaitClockReads(2);
  ASSERT_FALSE(Finished());
  // The limit must be exceeded: 1120 s - 1000 s is exactly 120 s and keeps running, one nanosecond
  // more ends it.
  SetClock(1120s + 1ns);
  EXPECT_EQ(Finish(), 0);

  std::vector<LogLine> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // At start the failure is a warning with path and reason in the message; a failed check later is
  // an error with the path in `envFile`.
  EXPECT_EQ(lines[0].level(), "warn");
  EXPECT_EQ(lines[0].Keys().size(), 3u);
  EXPECT_EQ(lines[1].level(), "info");
  EXPECT_EQ(lines[1].msg(), "timeout exit: lastActivity earlier than 120s");
  EXPECT_EQ(lines[1].Keys().size(), 3u);
}

TEST_F(SupervisorTest, MissingAtStartNamesTheError) {
  Start();
  WaitForLine("Fail to read file " + path_ + ": cannot open file: No such file or directory");
  supervisor_->Stop();
  EXPECT_EQ(Finish(), std::nullopt);
}

struct RereadFailureCase {
  const char* name;
  // Takes the fixture as an argument because the table is built before any fixture exists.
  std::function<void(SupervisorTest*)> breakFile;
};

void PrintTo(const RereadFailureCase& c, std::ostream* os) { *os << c.name; }

class RereadFailureTest : public SupervisorTest,
                          public ::testing::WithParamInterface<RereadFailureCase> {};

TEST_P(RereadFailureTest, CountsDownFromTheFailedCheck) {
  WriteFile("roomId=100\n");
  SetClock(1000s);
  Start();
  WaitClockReads(2);
  // Checks that succeed renew the starting point. Were it still 1000 s, the countdown would
  // already be 4000 s old at the failure and end at once; instead it ends just after 5120 s.
  SetClock(5000s);  // the clock moves on while the value stays
  // Lets a check begin at 5000 s before the file is broken, so that the failure isn't timed from
  // 1000 s.
  WaitClockReads(2);
  GetParam().breakFile(this);
  WaitForLine("Fail to read file");
  // The failed check began at 5000 s or later; fixing the file, even with
  // another value, changes nothing now.
  WriteFile("roomId=200\n");
  SetClock(5120s);
  WaitClockReads(2);
  ASSERT_FALSE(Finished());
  SetClock(5120s + 1ns);
  EXPECT_EQ(Finish(), 0);

  std::vector<LogLine> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level(), "error");
  EXPECT_EQ(lines[1].msg(), "Fail to read file");
  EXPECT_EQ(lines[1].Keys(), (std::vector<std::string>{"level", "ts", "msg", "envFile"}));
  EXPECT_EQ(lines[1].Str("envFile"), path_);
  EXPECT_EQ(lines[2].msg(), "timeout exit: lastActivity earlier than 120s");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RereadFailureTest,
    ::testing::Values(
        RereadFailureCase{"Deleted", [](SupervisorTest* fixture) { fixture->RemoveFile(); }},
        RereadFailureCase{"LineWithoutSeparator",
                          [](SupervisorTest* fixture) { fixture->WriteFile("roomId=100\nbroken\n"); }},
        RereadFailureCase{"UnclosedSection",
                          [](SupervisorTest* fixture) { fixture->WriteFile("[room\nroomId=100\n"); }}),
    [](const ::testing::TestParamInfo<RereadFailureCase>& p) { return std::string(p.param.name); });

// The starting point stays at 1000 s when the clock goes back to 900 s. At 1119 s only 119 s have
// passed, so it runs on, and at 1121 s it ends; a starting point moved to 900 s would already have
// ended it at 1119 s.
TEST_F(SupervisorTest, ClockStepBackDelaysTheCountdown) {
  SetClock(1000s);
  Start();
  WaitForLine("Fail to read file " + path_ + ": cannot open file: No such file or directory");
  SetClock(900s);  // the wall clock is set back
  WaitClockReads(2);
  SetClock(1119s);
  WaitClockReads(2);
  ASSERT_FALSE(Finished());
  SetClock(1121s);
  EXPECT_EQ(Finish(), 0);
}

// Leaves `now` unset to cover the built-in clock, and calls Run on the test's own thread, since
// the 100 ms countdown ends it unaided.
TEST(WatchFileSupervisorRealClockTest, DefaultClockCountsDown) {
  auto sink = std::make_shared<log::MemorySink>();
  zelvar::testing::TempDir dir;
  // Starts at 1 so that a final 0 proves the exit function was called.
  int exited = 1;
  WatchFileSupervisorOptions options;
  options.interval = 10ms;
  options.countdown = 100ms;
  options.exit = [&](int status) { exited = status; };
  WatchFileSupervisor supervisor(log::Logger::New(log::Level::kDebug, sink),
                                 dir.path() + "/missing", std::move(options));
  EXPECT_EQ(supervisor.Run(), 0);
  EXPECT_EQ(exited, 0);
  ASSERT_EQ(sink->Lines().size(), 2u);
  // The message says 120s whatever countdown is configured; here it was 100 ms.
  EXPECT_EQ(LogLine(sink->Lines()[1]).msg(), "timeout exit: lastActivity earlier than 120s");
}

}  // namespace
// After a live upgrade the supervisor goes on from the old process's
// state: the room it read at its start, or the countdown it ran, never the
// file as it is now. Its state is what the next upgrade hands on.
TEST_F(SupervisorTest, AnInheritedStateGoesOnWhereTheOldProcessWas) {
  const Clock::time_point at(1000s);
  SetClock(1000s);
  struct Case {
    const char* name;
    WatchFileState inherited;
    const char* file;  // null: none
    std::optional<int> status;  // nothing: still running after a few checks
  };
  const Case cases[] = {
      // Another room in the file than the one read at the old start: ends.
      {"room changed", {"1", false, {}}, "roomId=2\n", 0},
      // The same room: goes on.
      {"same room", {"1", false, {}}, "roomId=1\n", std::nullopt},
      // Counting down: the file is not read, the end comes from the old
      // activity (1000 s + 120 s is over at 1120 s + 1 ns).
      {"counting", {"1", true, at}, "roomId=1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits_.clear();
    WriteFile(c.file);
    SetClock(c.inherited.counting ? 1120s + 1ns : 1000s);
    Start(c.inherited);
    WaitClockReads(3);
    if (c.status) {
      EXPECT_EQ(Finish(), c.status);
    } else {
      ASSERT_FALSE(Finished());
      std::optional<WatchFileState> now = supervisor_->State();
      ASSERT_TRUE(now);
      EXPECT_EQ(now->roomId, "1");
      EXPECT_FALSE(now->counting);
      supervisor_->Stop();
      EXPECT_EQ(Finish(), std::nullopt);
    }
    supervisor_.reset();
  }
}

TEST_F(SupervisorTest, StateSaysWhatACountdownRunsFrom) {
  WriteFile("roomId=7\n");
  SetClock(1000s);
  Start();
  WaitClockReads(2);
  RemoveFile();
  SetClock(1005s);
  WaitForLine("Fail to read file");
  std::optional<WatchFileState> now = supervisor_->State();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->roomId, "7");
  EXPECT_TRUE(now->counting);
  EXPECT_LE(now->lastActivity, Clock::time_point(1005s));
  supervisor_->Stop();
  EXPECT_EQ(Finish(), std::nullopt);
}

}  // namespace zelvar::proxy
