// Parsing of flag arguments: every accepted form, positional words and "--",
// every error message, and the help lines of a flag set.
#include "flags/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvar::flags {
namespace {

// What the fixture's flags hold after a parse.
struct State {
  // These initial values must equal the defaults registered in FlagSetTest, because tests reset by
  // assigning State() without registering again. Cases then name only the members that differ.
  bool debug = false;
  bool quiet = false;
  int64_t size = 4096;
  int64_t count = 0;
  std::string text{};
  std::string file = "run.env";
  std::vector<std::string> args{};
  // Compares every member, so a flag that writes to the wrong one is caught.
  bool operator==(const State&) const = default;
};

// GoogleTest uses this to print a State when a comparison fails.
std::ostream& operator<<(std::ostream& os, const State& s) {
  os << "{debug=" << s.debug << " quiet=" << s.quiet << " size=" << s.size
     << " count=" << s.count << " text=\"" << s.text << "\" file=\"" << s.file << "\" args=[";
  for (const auto& a : s.args) os << '"' << a << "\" ";
  return os << "]}";
}

class FlagSetTest : public ::testing::Test {
 protected:
  FlagSetTest() {
    set_.Switch(&state_.debug, "debug", 'd', false, "Debug mode");
    set_.Switch(&state_.quiet, "quiet", 'q', false, "Quiet mode");
    // The only flag here with bounds; the count below accepts any 64-bit value.
    set_.Int64InRange(&state_.size, "bufferSize", 'B', 4096, 1, 65535, "Buffer size");
    // A shorthand of 0 means that the flag has none.
    set_.Int64(&state_.count, "count", 0, 0, "A count without shorthand");
    set_.String(&state_.text, "configString", 'C', "", "Some text");
    set_.String(&state_.file, "watchfile", 'w', "run.env", "A file");
  }

  // Copies the positional words into state_ so that one comparison covers them too, even after a
  // failed parse. It does not reset state_, so values from earlier calls stay unless the test
  // clears them.
  Status Parse(const std::vector<std::string>& args) {
    Status status = set_.Parse(args);
    state_.args = set_.Args();
    return status;
  }

  // set_ writes through pointers to these members, so a reset has to assign to state_ in place and
  // not put another object in its stead.
  State state_;
  FlagSet set_;
};

// One flag set parses all cases in turn. Words left from an earlier parse would show, for instance
// in the last case, which expects none after a case with three.
TEST_F(FlagSetTest, AcceptsEveryForm) {
  struct Case {
    std::vector<std::string> args;
    State want;
  };
  // In a cluster, "=" belongs to the last letter: "-dq=false" turns debug on and quiet off. A flag
  // that needs a value takes the rest of its cluster, so "-dqB8192" sets all three, or the next
  // word if nothing is left.
  const Case cases[] = {
      {{}, {}},
      {{"-d"}, {.debug = true}},
      {{"--debug"}, {.debug = true}},
      {{"-dq"}, {.debug = true, .quiet = true}},
      {{"-qd"}, {.debug = true, .quiet = true}},
      {{"-d", "--debug=false"}, {}},
      {{"--debug=1", "-q=T"}, {.debug = true, .quiet = true}},
      {{"-dq=false"}, {.debug = true}},
      // A switch never takes the next word as its value.
      {{"--debug", "false"}, {.debug = true, .args = {"false"}}},
      {{"-d", "0"}, {.debug = true, .args = {"0"}}},
      {{"-B8192"}, {.size = 8192}},
      {{"-B=8192"}, {.size = 8192}},
      {{"-B", "8192"}, {.size = 8192}},
      {{"--bufferSize=8192"}, {.size = 8192}},
      {{"--bufferSize", "0x2000"}, {.size = 8192}},
      {{"--bufferSize", "020000"}, {.size = 8192}},
      {{"-dqB8192"}, {.debug = true, .quiet = true, .size = 8192}},
      {{"-dB", "8192"}, {.debug = true, .size = 8192}},
      {{"--count=-3"}, {.count = -3}},
      {{"--count", "-3"}, {.count = -3}},
      {{"-C", "{\"a\":1}"}, {.text = "{\"a\":1}"}},
      {{"-C="}, {}},
      {{"-C=a=b"}, {.text = "a=b"}},
      {{"-Ca=b"}, {.text = "a=b"}},
      {{"--configString="}, {}},
      {{"--configString=a=b"}, {.text = "a=b"}},
      // A value word is taken as it is, even when it looks like a flag.
      {{"--configString", "--debug"}, {.text = "--debug"}},
      {{"-C", "-d"}, {.text = "-d"}},
      {{"-w", ""}, {.file = ""}},
      // The last occurrence wins.
      {{"-B1", "-B2", "--bufferSize=3"}, {.size = 3}},
      // Positional words, interspersed with flags.
      {{"extra", "-d", "words"}, {.debug = true, .args = {"extra", "words"}}},
      {{"-", ""}, {.args = {"-", ""}}},
      // "--" ends flag parsing.
      {{"-d", "--", "-q", "--bogus", "x"}, {.debug = true, .args = {"-q", "--bogus", "x"}}},
      {{"--"}, {}},
  };
  for (const Case& c : cases) {
    state_ = State();
    Status status = Parse(c.args);
    EXPECT_TRUE(status.ok()) << ::testing::PrintToString(c.args) << ": " << status.message();
    EXPECT_EQ(state_, c.want) << ::testing::PrintToString(c.args);
  }
}

// The messages are compared in full, since users read them as they are. Long flags are quoted
// without their value, so "--bogus=1" is reported as "--bogus".
TEST_F(FlagSetTest, RefusesWithExactMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An unknown letter is reported with the rest of its cluster: "-dxq" fails at x and shows "-xq".
  // A two-byte UTF-8 letter stays whole, while the invalid byte 0xff is escaped inside the quotes.
  // "-Bd" takes d as the value, although d is also a flag. The count refused as out of range is
  // 2^63, one above the largest signed 64-bit number.
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"--Debug"}, "unknown flag: --Debug"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-dxq"}, "unknown shorthand flag: 'x' in -xq"},
      {{"-d="}, "invalid argument \"\" for -d: invalid syntax: must be true or false"},
      {{"-\xc3\xa9t"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9t"},
      {{"-\xff"}, "unknown shorthand flag: '\\xff' in -\xff"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"--bufferSize"}, "flag needs an argument: --bufferSize"},
      {{"-d", "--configString"}, "flag needs an argument: --configString"},
      {{"-B"}, "flag needs an argument: 'B' in -B"},
      {{"-qdB"}, "flag needs an argument: 'B' in -B"},
      {{"--bufferSize=abc"}, "invalid argument \"abc\" for --bufferSize: invalid syntax"},
      {{"--bufferSize", "abc"}, "invalid argument \"abc\" for --bufferSize: invalid syntax"},
      {{"-Babc"}, "invalid argument \"abc\" for -B: invalid syntax"},
      {{"-Bd"}, "invalid argument \"d\" for -B: invalid syntax"},
      {{"-B="}, "invalid argument \"\" for -B: invalid syntax"},
      {{"-B", "\n\x1b"}, "invalid argument \"\\n\\x1b\" for -B: invalid syntax"},
      {{"--bufferSize=0"},
       "invalid argument \"0\" for --bufferSize: value out of range: must be between 1 and 65535"},
      {{"-B65536"},
       "invalid argument \"65536\" for -B: value out of range: must be between 1 and 65535"},
      {{"--count=9223372036854775808"},
       "invalid argument \"9223372036854775808\" for --count: value out of range"},
      {{"--debug=yes"}, "invalid argument \"yes\" for --debug: invalid syntax: must be true or false"},
      {{"-q=on"}, "invalid argument \"on\" for -q: invalid syntax: must be true or false"},
      {{"---"}, "bad flag syntax: ---"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"--="}, "bad flag syntax: --="},
      {{"--=debug"}, "bad flag syntax: --=debug"},
      // Parsing stops at the first error.
      {{"--bogus", "-x"}, "unknown flag: --bogus"},
  };
  for (const Case& c : cases) {
    // Restores the defaults, because flags ahead of the error, such as -d in "-dxq", may already
    // have been applied.
    state_ = State();
    EXPECT_EQ(Parse(c.args).message(), c.message) << ::testing::PrintToString(c.args);
  }
}

// Flags take effect one by one and are not rolled back. The accepted 100 stays when the later 0 is
// refused; the default 4096 does not return.
TEST_F(FlagSetTest, RefusedValueLeavesTheSettingAlone) {
  ASSERT_FALSE(Parse({"-B", "100", "--bufferSize=0"}).ok());
  EXPECT_EQ(state_.size, 100);
}

// The flags are registered out of order and must be listed by long name. Defaults that are false,
// zero or empty are left out, and a text default is shown in quotes with its own quotes escaped.
TEST(FlagUsagesTest, SortsAlignsAndShowsDefaults) {
  bool a = false, z = false;
  int64_t n = 0, port = 0;
  std::string path, empty;
  FlagSet set;
  set.Switch(&z, "zeta", 'z', false, "Last by name");
  set.String(&path, "path", 'p', "./dir \"x\"", "A path");
  // Without a shorthand its column is left blank, so that the long names still line up.
  set.Int64(&port, "port", 0, 8080, "No shorthand");
  set.Int64(&n, "n", 'n', 0, "Zero default");
  set.String(&empty, "empty", 'e', "", "Empty default");
  set.Switch(&a, "all", 'a', false, "First by name");
  EXPECT_EQ(set.FlagUsages(),
            "  -a, --all            First by name\n"
            "  -e, --empty string   Empty default\n"
            "  -n, --n int          Zero default\n"
            "  -p, --path string    A path (default \"./dir \\\"x\\\"\")\n"
            "      --port int       No shorthand (default 8080)\n"
            "  -z, --zeta           Last by name\n");
}

// The variable holds 20 after the parse while the help still says 10, so the default has to be
// kept apart from the variable the flag writes to.
TEST(FlagUsagesTest, DefaultIsTheRegisteredValueNotTheParsedOne) {
  int64_t size = 0;
  FlagSet set;
  set.Int64(&size, "size", 's', 10, "Size");
  ASSERT_TRUE(set.Parse({"-s", "20"}).ok());
  EXPECT_EQ(size, 20);
  EXPECT_EQ(set.FlagUsages(), "  -s, --size int   Size (default 10)\n");
}

}  // namespace
}  // namespace zelvar::flags
