// The command line of the real binary: dispatch between the two launch
// modes, help of start, parse errors and their two streams, and the usage
// message for an incomplete command line.
#include <gtest/gtest.h>

#include "cmd/cli_fixture.h"

namespace zelvar::testing {
namespace {

// The exact usage text of start, shared by the help and the parse error tests. Both compare it
// byte for byte, so a changed flag, default or column width in the binary has to be repeated here.
constexpr const char* kUsage =
    "Usage:\n"
    "  zelvar start [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --api                        Start zelvar api for managing upstreams dinamically\n"
    "  -p, --apiBindPort int            The port that zelvar api will bind to (default 8080)\n"
    "  -b, --bind string                Host to bind proxies and api (default \"0.0.0.0\")\n"
    "  -B, --bufferSize int             Datagrams buffer size (default 4096)\n"
    "  -c, --configPath string          Path to the folder containing the config files "
    "(default \"./config\")\n"
    "  -C, --configString string        Config JSON string\n"
    "  -d, --debug                      Debug mode\n"
    "  -t, --defaultClientTimeout int   The default client timeout that the proxies will use "
    "(default 1000)\n"
    "  -T, --defaultResolveTTL int      The default time that the proxies will keep the upstream "
    "ip resolution cached (default 30000)\n"
    "  -e, --encryptConfig              configString has Encrypted with base64\n"
    "  -h, --help                       help for start\n"
    "  -q, --quiet                      Quiet mode (log level error)\n"
    "  -w, --watchfile string           envfile for process communication "
    "(default \"vexlorun.env\")\n";

// Help is the description, an empty line and the usage. The std::string around kUsage is needed
// because two character pointers cannot be joined with +.
const std::string kHelp =
    "Starts UDP proxy with the specified arguments. You can use\n"
    "environment variables to override configuration keys.\n"
    "\n" +
    std::string(kUsage);

using CliE2eTest = CliTest;

// Help wins over the other arguments given here: it is found after another flag, with a stray word
// behind it, and as the last letter of a shorthand group.
TEST_F(CliE2eTest, HelpGoesToStdoutWithStatusZero) {
  // The first element spells out its type so that the type of the braced list can be deduced; the
  // others follow from it.
  for (std::vector<std::string> extra :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-d", "-h", "extra"}, {"-dqh"}}) {
    std::vector<std::string> args = {ZelvarBinary(), "start"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunCommand(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(extra);
    EXPECT_EQ(r.out, kHelp) << ::testing::PrintToString(extra);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(extra);
  }
}

// Parsing stops at the first error, so --bogus=1 followed by -h reports the unknown flag and
// prints no help. Messages name the flag the way it was typed, -B or --bufferSize. In a shorthand
// group they quote what is left from the failing letter on: -dxq has already consumed d and
// complains about x in -xq.
TEST_F(CliE2eTest, ParseErrorsGoToBothStreamsWithStatus255) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bufferSize=abc"}, "invalid argument \"abc\" for --bufferSize: invalid syntax"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1", "-h"}, "unknown flag: --bogus"},
      {{"-dxq"}, "unknown shorthand flag: 'x' in -xq"},
      {{"--configString"}, "flag needs an argument: --configString"},
      {{"-dB"}, "flag needs an argument: 'B' in -B"},
      {{"---api"}, "bad flag syntax: ---api"},
      {{"--=api"}, "bad flag syntax: --=api"},
      {{"--debug=maybe"}, "invalid argument \"maybe\" for --debug: invalid syntax: must be true or false"},
      {{"-t", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for -t: value out of range"},
      {{"-B", "0"}, "invalid argument \"0\" for -B: value out of range: must be between 1 and 65535"},
      {{"--bufferSize=65536"},
       "invalid argument \"65536\" for --bufferSize: value out of range: must be between 1 and "
       "65535"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = StartArgs(c.args);
    RunResult r = RunCommand(args);
    EXPECT_EQ(r.status, 255) << ::testing::PrintToString(c.args);
    // Stderr gets the message behind "Error: ", then the usage, then one more newline, which
    // leaves an empty line at the end.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + kUsage + "\n")
        << ::testing::PrintToString(c.args);
    // The message alone; nothing was started, so no log line either.
    EXPECT_EQ(r.out, c.message + "\n") << ::testing::PrintToString(c.args);
  }
}

// Without a complete command line the binary prints its general usage to stderr and nothing to
// stdout. --help only works after start, and a lone "Start" is not taken for the command.
TEST_F(CliE2eTest, IncompleteCommandLinePrintsUsageWithStatus2) {
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--help"}, {"version"},
                                         {"Start"}}) {
    std::vector<std::string> args = {ZelvarBinary()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunCommand(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(extra);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(extra);
    // rfind with position 0 tests for a prefix. It reaches just into the line of the second launch
    // mode, so the rest of that text may change freely.
    EXPECT_EQ(r.err.rfind("Usage:\n  zelvar start [flags]\n  zelvar <", 0), 0u) << r.err;
  }
}

TEST_F(CliE2eTest, OnlyExactLowerCaseStartSelectsTheCommandTree) {
  // "start -h" prints help; the same words after "Start" are launcher mode's
  // two arguments, and "-h" is not base64.
  EXPECT_EQ(RunCommand({ZelvarBinary(), "start", "-h", watch_}).status, 0);
  // The last word has a trailing space, so trimming the argument would break the test as much as
  // ignoring its case. With further arguments behind it, such a word no longer leads to the usage
  // text and status 2, but to a failed launch with status 1.
  for (const char* word : {"Start", "START", "start "}) {
    RunResult r = RunCommand({ZelvarBinary(), word, "-h", watch_});
    EXPECT_EQ(r.status, 1) << word;
    std::vector<LogLine> lines = ParseLines(r.out);
    // Has to be an ASSERT, because the next lines index the first element. The failure is reported
    // as exactly one log line, on stdout, while stderr stays empty.
    ASSERT_EQ(lines.size(), 1u) << word << ": " << r.out;
    EXPECT_EQ(lines[0].level(), "fatal");
    EXPECT_EQ(lines[0].msg(), "error");
    EXPECT_EQ(r.err, "") << word;
  }
}

}  // namespace
}  // namespace zelvar::testing
