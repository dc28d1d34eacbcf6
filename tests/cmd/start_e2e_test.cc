// The start action of the real binary: where definitions come from, the
// "no proxy config loaded" rule, log levels, the settings handed to the
// Manager and the API, and what gets registered in which order. The "api
// started!" line marks the end of the start sequence.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "cmd/cli_fixture.h"
#include "support/net.h"

namespace zelvar::testing {
namespace {

// StartWithApi leaves the process in process_, so a test can read more of its output or ask
// whether it still runs after the start sequence. A further call replaces that process.
class StartE2eTest : public CliTest {
 protected:
  // Runs start with the API on a free port, waits for the end of the start
  // sequence and returns the lines written up to then.
  std::vector<LogLine> StartWithApi(const std::vector<std::string>& extra) {
    api_port_ = FreeTcpPort();
    std::vector<std::string> args = {"--api", "-p", std::to_string(api_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    process_.reset();  // frees the ports of an earlier run first
    process_ = std::make_unique<Process>(StartArgs(args));
    // The parsed message is compared, not the raw text, so the same words inside another field
    // would not end the wait.
    std::optional<std::string> started = process_->WaitForLine(
        [](const std::string& line) { return LogLine(line).msg() == "api started!"; },
        kLineTimeout);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a timeout
    // the caller gets the lines written so far, and its own checks go on from there.
    EXPECT_TRUE(started.has_value()) << process_->Stdout() << process_->Stderr();
    return ParseLines(process_->Stdout());
  }

  uint16_t api_port_ = 0;
  std::unique_ptr<Process> process_;
};

// Without the API there must be at least one definition. Each case leaves both the string and the
// directory without any, so the process must exit with status 1, and the fatal line must be
// written even under --quiet.
TEST_F(StartE2eTest, NoDefinitionWithoutApiIsFatalWithTheSwitchFields) {
  std::string empty = MakeDir("empty");
  struct Case {
    std::vector<std::string> args;
    bool debug, quiet;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"-d"}, true, false},
      {{"-dq"}, true, true},
      {{"--quiet"}, false, true},
      // The string yields nothing, so the (empty) directory is read.
      {{"-C", "{\"proxyConfigs\":[]}"}, false, false},
      {{"-C", "{\"proxyConfigs\":[{\"bindPort\":1}"}, false, false},  // not well-formed
      {{"-e", "-C", ""}, false, false},
      {{"-e", "-C", base64::Encode("{}")}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = {"-c", empty};
    extra.insert(extra.end(), c.args.begin(), c.args.end());
    RunResult r = RunCommand(StartArgs(extra));
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    std::vector<LogLine> lines = ParseLines(r.out);
    // Only this line: the Manager is never configured.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(c.args) << r.out;
    EXPECT_EQ(lines[0].Keys(),
              (std::vector<std::string>{"level", "ts", "msg", "debug", "quiet"}));
    EXPECT_EQ(lines[0].level(), "fatal");
    EXPECT_EQ(lines[0].msg(), "no proxy config loaded");
    EXPECT_EQ(lines[0].Bool("debug"), c.debug) << ::testing::PrintToString(c.args);
    EXPECT_EQ(lines[0].Bool("quiet"), c.quiet) << ::testing::PrintToString(c.args);
  }
}

// Input that cannot be read is treated differently from input that is merely empty: the fatal line
// here carries an "error" field in place of the switches.
TEST_F(StartE2eTest, UnreadableInputEndsWithTheCheckRoutinesFatalLine) {
  std::string missing = dir_.path() + "/missing";
  std::string dangling = MakeDir("dangling");
  dir_.Write("dangling/a.json", Document({DefinitionJson(FreeUdpPort(), "a")}));
  // The link has a .json name but no target, so reading it fails. a.json is fine and sorts first,
  // yet no line about its definition may appear before the fatal one.
  std::filesystem::create_symlink(dir_.path() + "/nowhere", dangling + "/b.json");
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  // In the last case -e is given with plain JSON. Failing to decode the string ends the start even
  // though the directory is readable, whereas a string that is only malformed JSON falls back to
  // the directory.
  const Case cases[] = {
      // With the API on, the directory is still read, and read first.
      {{"--api", "-p", std::to_string(FreeTcpPort()), "-c", missing}, missing},
      {{"-c", dangling}, dangling + "/b.json"},
      {{"-e", "-C", "{\"proxyConfigs\":[]}", "-c", MakeDir("unused")}, "base64"},
  };
  for (const Case& c : cases) {
    RunResult r = RunCommand(StartArgs(c.args));
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    std::vector<LogLine> lines = ParseLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].Keys(), (std::vector<std::string>{"level", "ts", "msg", "error"}));
    EXPECT_EQ(lines[0].level(), "fatal");
    EXPECT_EQ(lines[0].msg(), "error");
    EXPECT_NE(lines[0].Str("error").find(c.error_part), std::string::npos) << r.out;
  }
}

TEST_F(StartE2eTest, ApiQuietWithEmptyDirectoryStaysUpSilently) {
  Process p(StartArgs({"--api", "-q", "-c", MakeDir("empty"), "-p",
                       std::to_string(FreeTcpPort())}));
  // A quiet process prints nothing that could signal readiness, so the test waits a fixed time. No
  // value from Wait means that the process has not exited.
  EXPECT_FALSE(p.Wait(kSettleTime).has_value()) << p.Stdout();
  EXPECT_EQ(p.Stdout(), "");
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(StartE2eTest, ApiWithEmptyDirectoryWarnsConfiguresAndStartsTheApi) {
  std::vector<LogLine> lines =
      StartWithApi({"-c", MakeDir("empty"), "-t", "250", "-T", "0x10", "-B", "1500"});
  // LineIndex gives -1 for a message that is absent. The chain of assertions proves the order and
  // also that all three values are usable as indexes below.
  int warn = LineIndex(lines, "no proxy config loaded");
  int configured = LineIndex(lines, "proxy manager configured!");
  int api = LineIndex(lines, "api started!");
  ASSERT_GE(warn, 0);
  ASSERT_GT(configured, warn);
  ASSERT_GT(api, configured);

  EXPECT_EQ(lines[warn].level(), "warn");
  EXPECT_EQ(lines[warn].Keys(), (std::vector<std::string>{"level", "ts", "msg", "debug", "quiet"}));
  EXPECT_EQ(lines[warn].Bool("debug"), false);
  EXPECT_EQ(lines[warn].Bool("quiet"), false);

  // The Manager gets the root logger: no "debug"/"quiet" context fields.
  const LogLine& conf = lines[configured];
  EXPECT_EQ(conf.Keys(), (std::vector<std::string>{"level", "ts", "msg", "debug", "bindAddress",
                                                   "bufferSize", "defaultResolveTTL",
                                                   "defaultClientTimeout"}));
  EXPECT_EQ(conf.Bool("debug"), false);
  EXPECT_EQ(conf.Str("bindAddress"), "127.0.0.1");
  EXPECT_EQ(conf.Int("bufferSize"), 1500);
  // The value was given as "0x10", so 16 shows that the hexadecimal prefix is honoured all the way
  // to the Manager.
  EXPECT_EQ(conf.Int("defaultResolveTTL"), 16);
  EXPECT_EQ(conf.Int("defaultClientTimeout"), 250);

  EXPECT_EQ(lines[api].Str("bind address"), "127.0.0.1");
  EXPECT_EQ(lines[api].Int("bind port"), api_port_);
  EXPECT_FALSE(lines[api].Has("debug"));
  EXPECT_TRUE(process_->Running());
}

// All six spellings mean the same number: 0x2000 is 2 * 4096 and octal 020000 is 2 * 8^4, both
// 8192. Each form is tried in a process of its own.
TEST_F(StartE2eTest, EveryBufferSizeFormReachesTheManager) {
  std::string empty = MakeDir("empty");
  for (std::vector<std::string> form :
       {std::vector<std::string>{"-B8192"}, {"-B=8192"}, {"-B", "8192"}, {"--bufferSize=8192"},
        {"--bufferSize", "0x2000"}, {"--bufferSize", "020000"}}) {
    // Appended behind the form, so that "-B" and its separate value stay next to each other.
    form.insert(form.end(), {"-c", empty});
    std::vector<LogLine> lines = StartWithApi(form);
    int configured = LineIndex(lines, "proxy manager configured!");
    ASSERT_GE(configured, 0) << ::testing::PrintToString(form);
    EXPECT_EQ(lines[configured].Int("bufferSize"), 8192) << ::testing::PrintToString(form);
  }
}

TEST_F(StartE2eTest, DefinitionsFromTheStringAreRegisteredInOrder) {
  std::string missing = dir_.path() + "/missing";  // never read: the string has records
  for (bool encoded : {false, true}) {
    // Fresh ports for each run: an io_uring process's sockets outlive it by
    // a few milliseconds, while the kernel tears its ring down.
    uint16_t p1 = FreeUdpPort(), p2 = FreeUdpPort();
    std::string document =
        Document({DefinitionJson(p1, "a"), DefinitionJson(p2, "b"), DefinitionJson(p1, "c")});
    std::vector<std::string> source = {"-C", document};
    if (encoded) source = {"--configString=" + base64::Encode(document), "-e"};
    source.insert(source.end(), {"-c", missing, "extra", "words"});
    std::vector<LogLine> lines = StartWithApi(source);
    EXPECT_GE(LineIndex(lines, "proxy manager configured!"), 0);
    EXPECT_EQ(LineIndex(lines, "no proxy config loaded"), -1);
    EXPECT_EQ(DuplicatePorts(process_->Stdout()), (std::vector<int64_t>{p1}))
        << ::testing::PrintToString(source);
    EXPECT_EQ(StartedNames(process_->Stdout()), (std::vector<std::string>{"a", "b"}));
  }
}

// a.json takes p1 and p2 first. From b.json, b2 then collides on p2, b3 gets p3 and b1 collides on
// p1, which gives the duplicates p2, p1. b.json is written first, so creation order would give a
// different result.
TEST_F(StartE2eTest, DefinitionsFromTheDirectoryFollowFileNameOrder) {
  uint16_t p1 = FreeUdpPort(), p2 = FreeUdpPort(), p3 = FreeUdpPort();
  std::string config = MakeDir("config");
  // Read as b.json then a.json, the duplicates would come as p1, p2.
  dir_.Write("config/b.json", Document({DefinitionJson(p2, "b2"), DefinitionJson(p3, "b3"),
                                        DefinitionJson(p1, "b1")}));
  dir_.Write("config/a.json", Document({DefinitionJson(p1, "a1"), DefinitionJson(p2, "a2")}));
  dir_.Write("config/notes.txt", "not a definition document\n");
  // A sub-directory is skipped, not descended into.
  MakeDir("config/c.json");
  // If this were read, p3 would turn up as a further duplicate, since b3 already holds it.
  dir_.Write("config/c.json/d.json", Document({DefinitionJson(p3, "d3")}));

  // The string is not well-formed JSON, so the directory is read.
  std::vector<LogLine> lines = StartWithApi({"-c", config, "-C", "{\"proxyConfigs\":"});
  EXPECT_GE(LineIndex(lines, "proxy manager configured!"), 0);
  EXPECT_EQ(DuplicatePorts(process_->Stdout()), (std::vector<int64_t>{p2, p1}));
  EXPECT_EQ(StartedNames(process_->Stdout()), (std::vector<std::string>{"a1", "a2", "b3"}));
}

// A definition that cannot be built must not keep its port reserved, otherwise the good one behind
// it would be reported as a duplicate.
TEST_F(StartE2eTest, DefinitionThatFailsToBuildDoesNotBlockALaterOneOnItsPort) {
  // `json` with the text value of `key` replaced.
  auto with_value = [](std::string json, const std::string& key, const std::string& value) {
    const std::string field = "\"" + key + "\":\"";
    // start is the position just behind the opening quote of the value, and the replacement runs
    // up to the next quote. The key must be present, written without a blank after the colon, and
    // its value must contain no escaped quote.
    size_t start = json.find(field) + field.size();
    return json.replace(start, json.find('"', start) - start, value);
  };
  // The values are broken in different ways, among them empty text, characters outside the base64
  // alphabet and a length of 3, which is not a whole group of four.
  const struct {
    const char* key;
    const char* value;
  } broken_keys[] = {
      {"crcMagic", ""},         {"crcMagic", "AAE="}, {"crcMagic", "EjRW!A=="},
      {"aesKey", "not base64"}, {"aesIV", "ZmVk*"},   {"crcKey", "a2V"},
  };
  // Each broken definition is followed by a good one on the same port.
  std::vector<std::string> definitions;
  std::vector<int64_t> ports;
  std::vector<std::string> good_names;
  for (const auto& broken : broken_keys) {
    uint16_t port = FreeUdpPort();
    ports.push_back(port);
    // crcMagic appears three times, so the count is added to tell the names apart:
    // good-crcMagic-1, -2 and -3. The port was pushed before this, so counting starts at 1.
    std::string name = std::string("good-") + broken.key + "-" + std::to_string(ports.size());
    definitions.push_back(with_value(DefinitionJson(port, "broken"), broken.key, broken.value));
    definitions.push_back(DefinitionJson(port, name));
    good_names.push_back(name);
  }
  StartWithApi({"-C", Document(definitions)});

  // Collected in log order and compared with the ports in definition order, so a missing, repeated
  // or reordered failure is noticed.
  std::vector<int64_t> failed_ports;
  for (const LogLine& line : ParseLines(process_->Stdout())) {
    if (line.msg() == "Initial Proxy Failed") failed_ports.push_back(line.Int("bindPort"));
  }
  EXPECT_EQ(failed_ports, ports);
  EXPECT_EQ(DuplicatePorts(process_->Stdout()), std::vector<int64_t>{});
  EXPECT_EQ(StartedNames(process_->Stdout()), good_names);
}

TEST_F(StartE2eTest, LevelFollowsDebugAndQuiet) {
  // Fresh ports for each run (see above).
  auto twoOnOnePort = [](uint16_t* port) {
    *port = FreeUdpPort();
    return Document({DefinitionJson(*port, "a"), DefinitionJson(*port, "b")});
  };
  uint16_t port;
  {
    std::string document = twoOnOnePort(&port);
    // Debug: debug on reaches the Manager, and warn lines are written.
    std::vector<LogLine> lines = StartWithApi({"-d", "-C", document});
    int configured = LineIndex(lines, "proxy manager configured!");
    ASSERT_GE(configured, 0);
    EXPECT_EQ(lines[configured].Bool("debug"), true);
    EXPECT_EQ(DuplicatePorts(process_->Stdout()), (std::vector<int64_t>{port}));
    process_.reset();
  }
  // Quiet, alone or with debug: no info or warn line at all.
  for (std::vector<std::string> level :
       {std::vector<std::string>{"-q"}, {"-q", "-d"}, {"--debug", "--quiet=true"}}) {
    level.insert(level.end(), {"-C", twoOnOnePort(&port)});
    Process p(StartArgs(level));
    EXPECT_FALSE(p.Wait(kSettleTime).has_value()) << p.Stdout();
    EXPECT_EQ(p.Stdout(), "") << ::testing::PrintToString(level);
  }
}

// The soft open-file limit of a running process, read from /proc.
std::optional<std::pair<std::string, std::string>> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label itself contains blanks, so it is cut off before the columns are split. In "Max
    // open files 256 4096 files" the stream then yields 256 and 4096. They stay text because a
    // limit can also read "unlimited".
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::make_pair(soft, hard);
  }
  // Reached at once when the file cannot be opened, for example because the process is gone.
  return std::nullopt;
}

TEST_F(StartE2eTest, BothModesRaiseTheOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // /proc shows such a limit as a word, which the number built below could never match.
  if (saved.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "hard limit is unlimited";
  // Only the soft limit is lowered. An unprivileged process could not raise the hard limit again
  // afterwards.
  rlimit lowered = saved;
  lowered.rlim_cur = 256;  // inherited by the children
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::string hard = std::to_string(saved.rlim_max);

  // The first command is the start action with the API on; the second calls the binary directly
  // with an encoded document and a watch file argument.
  std::vector<std::vector<std::string>> commands = {
      StartArgs({"--api", "-q", "-c", MakeDir("empty"), "-p", std::to_string(FreeTcpPort())}),
      {ZelvarBinary(), base64::Encode("{}"), watch_},
  };
  for (const auto& command : commands) {
    Process p(command);
    std::optional<std::pair<std::string, std::string>> limits;
    for (int i = 0; i < 200; ++i) {  // up to ~10 s
      limits = OpenFileLimits(p.pid());
      // The child begins with the inherited 256 and raises it some time after its launch, so the
      // value is polled. The last reading is kept, which lets a failure show how far it got.
      if (limits && limits->first == hard) break;
      usleep(50000);
    }
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->first, hard) << command[1];
    EXPECT_EQ(limits->second, hard) << command[1];
    EXPECT_TRUE(p.Running());
  }
  // The limit applies to the whole test process, so it is put back for the tests that run later.
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace zelvar::testing
