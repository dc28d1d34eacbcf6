// The watch-file supervisor inside the real binary, in both launch modes:
// the exit statuses, the lines around them, and that the process goes on
// when it should.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/log_line.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar {
namespace {

using namespace std::chrono_literals;
using testing::LogLine;
using testing::Process;

// Longer than one 3-second check interval.
constexpr auto kOneCheck = 4s;
// Generous bound for what must happen within a check or two.
constexpr auto kWait = 15s;

class SupervisorE2eTest : public ::testing::Test {
 protected:
  SupervisorE2eTest() : file_(dir_.path() + "/watch.env"), defs_(dir_.path() + "/defs") {
    std::filesystem::create_directory(defs_);
  }

  // Replaces the watch file whole, so that a check never sees it half written.
  void WriteFile(const std::string& content) { ASSERT_TRUE(dir_.Replace("watch.env", content)); }

  // `zelvar start` with the API on (so that it stays up without
  // definitions) and debug lines.
  void StartCommand() {
    process_ = std::make_unique<Process>(std::vector<std::string>{
        testing::ZelvarBinary(), "start", "--api", "-c", defs_, "-p",
        std::to_string(testing::FreeTcpPort()), "-w", file_, "-d"});
  }

  // Starts with `roomId` set to `value` and waits for the supervisor's
  // first line.
  void StartWatching(const std::string& value) {
    WriteFile("roomId=" + value + "\n");
    StartCommand();
    ASSERT_TRUE(process_->WaitForLine(
        [&](const std::string& l) { return LogLine(l).msg() == "envfile item " + value; }, kWait))
        << process_->Stdout();
  }

  // The last line written, which must be the supervisor's own.
  LogLine LastLine() {
    std::vector<std::string> lines = process_->StdoutLines();
    return LogLine(lines.empty() ? "" : lines.back());
  }

  testing::TempDir dir_;
  std::string file_;
  std::string defs_;
  std::unique_ptr<Process> process_;
};

struct ChangeCase {
  const char* name;
  std::string before;
  std::string after;  // the new line of the watch file
  std::string current;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeE2eTest : public SupervisorE2eTest,
                      public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeE2eTest, ExitsWithStatusZeroAfterTheInfoLine) {
  const ChangeCase& c = GetParam();
  StartWatching(c.before);
  WriteFile(c.after);
  ASSERT_EQ(process_->Wait(kWait), 0) << process_->Stdout();
  LogLine last = LastLine();
  EXPECT_EQ(last.level(), "info");
  EXPECT_EQ(last.msg(), "envfile item");
  EXPECT_EQ(last.Keys(), (std::vector<std::string>{"level", "ts", "msg", "currentRoomId"}));
  EXPECT_EQ(last.Str("currentRoomId"), c.current);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ChangeE2eTest,
    ::testing::Values(ChangeCase{"NewValue", "100", "roomId=101\n", "101"},
                      ChangeCase{"LetterCase", "abc", "roomId=ABC\n", "ABC"},
                      ChangeCase{"EmptyValue", "abc", "roomId=\n", ""}),
    [](const ::testing::TestParamInfo<ChangeCase>& p) { return std::string(p.param.name); });

TEST_F(SupervisorE2eTest, SameValueWrittenDifferentlyKeepsRunning) {
  StartWatching("100");
  for (const char* content : {"roomId = 100\n", "roomId=\"100\"\n", "roomId=100 ; from launcher\n",
                              "other=1\n" /* the line deleted: the old value stays */}) {
    SCOPED_TRACE(content);
    WriteFile(content);
    ASSERT_EQ(process_->Wait(kOneCheck), std::nullopt) << process_->Stdout();
  }
  // Still watching: a real change ends it.
  WriteFile("roomId=102\n");
  EXPECT_EQ(process_->Wait(kWait), 0);
}

class EmptyAtStartE2eTest : public SupervisorE2eTest,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(EmptyAtStartE2eTest, ExitsWithStatus255) {
  WriteFile(GetParam());
  StartCommand();
  ASSERT_EQ(process_->Wait(kWait), 255) << process_->Stdout();
  LogLine last = LastLine();
  EXPECT_EQ(last.level(), "error");
  EXPECT_EQ(last.msg(), "envFile load error");
}

INSTANTIATE_TEST_SUITE_P(Rules, EmptyAtStartE2eTest,
                         ::testing::Values("", "other=1\n", "roomId=\n", "RoomId=1\n"));

TEST_F(SupervisorE2eTest, BrokenLineWhileRunningStartsTheCountdown) {
  StartWatching("100");
  WriteFile("roomId=100\nbroken\n");
  auto line = process_->WaitForLine(
      [](const std::string& l) { return LogLine(l).msg() == "Fail to read file"; }, kWait);
  ASSERT_TRUE(line.has_value()) << process_->Stdout();
  LogLine error(*line);
  EXPECT_EQ(error.level(), "error");
  EXPECT_EQ(error.Str("envFile"), file_);
  // The countdown runs for 120 s; the file is no longer looked at.
  WriteFile("roomId=101\n");
  EXPECT_EQ(process_->Wait(kOneCheck), std::nullopt);
}

TEST_F(SupervisorE2eTest, LauncherModeExitsSilently) {
  WriteFile("roomId=100\n");
  process_ = std::make_unique<Process>(std::vector<std::string>{
      testing::ZelvarBinary(), base64::Encode(R"({"proxyConfigs":[]})"), file_});
  ASSERT_EQ(process_->Wait(2s), std::nullopt) << process_->Stdout();
  WriteFile("roomId=101\n");
  ASSERT_EQ(process_->Wait(kWait), 0);
  EXPECT_EQ(process_->Stdout(), "");
}

TEST_F(SupervisorE2eTest, LauncherModeEmptyValueExitsWith255) {
  WriteFile("roomId=\n");
  process_ = std::make_unique<Process>(std::vector<std::string>{
      testing::ZelvarBinary(), base64::Encode(R"({"proxyConfigs":[]})"), file_});
  ASSERT_EQ(process_->Wait(kWait), 255);
  EXPECT_EQ(process_->Stdout(), "");
}

// The two-minute countdowns take over two minutes each; run them with
// --gtest_also_run_disabled_tests.
TEST_F(SupervisorE2eTest, DISABLED_MissingFileEndsAfterTheCountdown) {
  StartCommand();
  auto line = process_->WaitForLineContaining("Fail to read file " + file_ + ": ", kWait);
  ASSERT_TRUE(line.has_value()) << process_->Stdout();
  EXPECT_EQ(LogLine(*line).level(), "warn");
  WriteFile("roomId=100\n");  // too late: the file is not read again
  ASSERT_EQ(process_->Wait(110s), std::nullopt);
  ASSERT_EQ(process_->Wait(20s), 0);
  EXPECT_EQ(LastLine().msg(), "timeout exit: lastActivity earlier than 120s");
}

TEST_F(SupervisorE2eTest, DISABLED_DeletedFileEndsAfterTheCountdown) {
  StartWatching("100");
  ASSERT_EQ(std::remove(file_.c_str()), 0);
  ASSERT_TRUE(process_->WaitForLineContaining("\"Fail to read file\"", kWait).has_value());
  ASSERT_EQ(process_->Wait(110s), std::nullopt);
  ASSERT_EQ(process_->Wait(20s), 0);
  EXPECT_EQ(LastLine().msg(), "timeout exit: lastActivity earlier than 120s");
}

}  // namespace
}  // namespace zelvar
