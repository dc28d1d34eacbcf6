#include "proxy/proxy_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.h"
#include "support/process.h"

namespace zelvar::proxy {
namespace {

TEST(DecodeProxyConfigTest, ReadsEveryFieldOfARecord) {
  auto list = DecodeProxyConfig(R"({"proxyConfigs":[{"bindPort":9000,"clientTimeout":-5,
    "upstreamAddress":"192.0.2.10","upstreamPort":9001,"name":"a","resolveTTL":7,
    "aesKey":"k","aesIV":"iv","crcKey":"ck","crcMagic":"cm","udprandkey":"u",
    "vexloHeartbeatInterval":250}],"other":1})");
  ASSERT_EQ(list.size(), 1u);
  // Positional, so the order must match the struct's fields. The two ports differ (9000 and 9001)
  // and so do the texts, so swapped fields would show. The negative timeout must come through
  // unchanged, and the unknown key "other" is ignored.
  ProxyInstance want{9000, -5, "192.0.2.10", 9001, "a", 7, "k", "iv", "ck", "cm", "u", 250};
  EXPECT_EQ(list[0], want);
}

// A syntax error anywhere discards the whole list, even after a complete record, whereas a value
// of the wrong kind costs only its own field. Integers must be written as plain digits and fit
// int64_t: 1e3 gives 0 although it is whole, 9223372036854775808 is one past the maximum and gives
// 0, and -9223372036854775808 is exactly INT64_MIN and is kept.
TEST(DecodeProxyConfigTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string text;
    // An outer {} expects no records at all; an inner {} expects one record with every field zero
    // or empty.
    std::vector<ProxyInstance> want;
  } cases[] = {
      {"empty text", "", {}},
      {"empty object", "{}", {}},
      {"null list", R"({"proxyConfigs":null})", {}},
      {"empty list", R"({"proxyConfigs":[]})", {}},
      {"not json", R"({"proxyConfigs":[{"bindPort":1})", {}},
      {"trailing garbage", R"({"proxyConfigs":[{"bindPort":1}]} x)", {}},
      {"list not an array", R"({"proxyConfigs":{"bindPort":1}})", {}},
      {"document not an object", R"([{"bindPort":1}])", {}},
      {"missing fields stay zero", R"({"proxyConfigs":[{"bindPort":9000,"name":"a"}]})",
       {{9000, 0, "", 0, "a", 0, "", "", "", "", "", 0}}},
      {"case-insensitive keys", R"({"PROXYCONFIGS":[{"bindport":9000,"NAME":"a","UdpRandKey":"u"}]})",
       {{9000, 0, "", 0, "a", 0, "", "", "", "", "u", 0}}},
      {"later duplicate wins", R"({"proxyConfigs":[{"bindPort":1,"bindport":2}]})",
       {{2, 0, "", 0, "", 0, "", "", "", "", "", 0}}},
      {"integer as text", R"({"proxyConfigs":[{"bindPort":"9000","name":"a"}]})",
       {{0, 0, "", 0, "a", 0, "", "", "", "", "", 0}}},
      {"fraction, exponent, out of range",
       R"({"proxyConfigs":[{"bindPort":9000.5,"upstreamPort":1e3,"clientTimeout":9223372036854775808,"resolveTTL":-9223372036854775808,"name":"a"}]})",
       {{0, 0, "", 0, "a", INT64_MIN, "", "", "", "", "", 0}}},
      {"wrong kinds for text fields", R"({"proxyConfigs":[{"name":true,"aesKey":{},"aesIV":[1],"bindPort":3}]})",
       {{3, 0, "", 0, "", 0, "", "", "", "", "", 0}}},
      {"null leaves zero", R"({"proxyConfigs":[{"bindPort":null,"name":null}]})",
       {{0, 0, "", 0, "", 0, "", "", "", "", "", 0}}},
      {"non-object elements give zero records",
       R"({"proxyConfigs":[null,"x",true,[1],{"bindPort":1}]})",
       {{}, {}, {}, {}, {1, 0, "", 0, "", 0, "", "", "", "", "", 0}}},
      // A number where a text belongs, or as an element, loses nothing else.
      {"number for a text field",
       R"({"proxyConfigs":[{"name":"a","bindPort":1},{"name":7,"bindPort":2},{"name":"c","bindPort":3}]})",
       {{1, 0, "", 0, "a", 0, "", "", "", "", "", 0},
        {2, 0, "", 0, "", 0, "", "", "", "", "", 0},
        {3, 0, "", 0, "c", 0, "", "", "", "", "", 0}}},
      {"number as element", R"({"proxyConfigs":[5,{"bindPort":1}]})",
       {{}, {1, 0, "", 0, "", 0, "", "", "", "", "", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeProxyConfig(c.text), c.want) << c.name;
  }
}

TEST(DecodeProxyConfigTest, SurvivesDeepNesting) {
  // The 100,000 nested arrays sit under an unknown key, so they have to be skipped; a decoder
  // using one stack frame per bracket could overflow here. The bindPort after them shows that
  // skipping stops at the matching bracket.
  std::string deep = R"({"proxyConfigs":[{"x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + R"(,"bindPort":4}]})";
  auto list = DecodeProxyConfig(deep);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].BindPort, 4);
}

TEST(ParseConfigStringTest, DecodesBase64First) {
  std::string doc = R"({"proxyConfigs":[{"bindPort":9000}]})";
  std::string b64 = base64::Encode(doc);
  // A line break after two complete groups of four characters, as in wrapped base64, must not
  // count as invalid input.
  b64.insert(8, "\r\n");
  auto list = ParseConfigString(b64, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].BindPort, 9000);
  // Empty input is valid base64 for an empty text, so it yields no records instead of ending the
  // process.
  EXPECT_TRUE(ParseConfigString("", true).empty());
  EXPECT_EQ(ParseConfigString(doc, false).size(), 1u);
}

TEST(ParseConfigStringDeathTest, InvalidBase64EndsTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not stop the test run. The
  // empty pattern accepts whatever is written to stderr.
  EXPECT_EXIT(ParseConfigString("not base64!", true), ::testing::ExitedWithCode(1),
              "");
}

TEST(LoadProxyConfigsTest, ReadsFilesInNameOrderAndSkipsDirectories) {
  testing::TempDir dir;
  dir.Write("b.json", R"({"proxyConfigs":[{"bindPort":2},{"bindPort":3}]})");
  dir.Write("a.json", R"({"proxyConfigs":[{"bindPort":1}]})");
  // Neither the leading dot nor the missing .json extension excludes a file. '.' sorts before the
  // letters, which is why port 4 comes first below.
  dir.Write(".hidden", R"({"proxyConfigs":[{"bindPort":4}]})");
  dir.Write("notes.txt", "not a definition document");
  // A directory is skipped even when its name looks like a definition file, and so is a link that
  // leads to one.
  ASSERT_EQ(mkdir((dir.path() + "/c.json").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir.path() + "/c.json").c_str(), (dir.path() + "/d-link").c_str()), 0);
  std::vector<int64_t> ports;
  for (const auto& p : LoadProxyConfigsFromConfigFiles(dir.path() + "/")) ports.push_back(p.BindPort);
  EXPECT_EQ(ports, (std::vector<int64_t>{4, 1, 2, 3}));
}

TEST(LoadProxyConfigsDeathTest, UnreadableInputEndsTheProcess) {
  testing::TempDir dir;
  EXPECT_EXIT(LoadProxyConfigsFromConfigFiles(dir.path() + "/missing"),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(ParseConfig(dir.path() + "/missing.json"), ::testing::ExitedWithCode(1), "");
  // Unlike a link to a directory, a link to nothing cannot be examined, and that is fatal. It is
  // the directory's sole entry, so nothing else can cause the exit.
  ASSERT_EQ(symlink("/nonexistent/target", (dir.path() + "/dangling").c_str()), 0);
  EXPECT_EXIT(LoadProxyConfigsFromConfigFiles(dir.path()), ::testing::ExitedWithCode(1), "");
}

// The reload's reader: the same files in the same order, but every failure,
// a document that does not parse included, is reported and leaves the
// output as it was.
TEST(ReadProxyConfigDirTest, ReadsLikeStartUpAndReportsWhatStartUpWouldIgnoreOrDieOf) {
  testing::TempDir dir;
  dir.Write("b.json", R"({"proxyConfigs":[{"bindPort":2},{"bindPort":3}]})");
  dir.Write("a.json", R"({"proxyConfigs":[{"bindPort":1}]})");
  dir.Write("c.json", R"({"other":1})");
  std::vector<ProxyInstance> out;
  std::vector<std::string> files;
  ASSERT_TRUE(ReadProxyConfigDir(dir.path(), &out, &files).ok());
  std::vector<int64_t> ports;
  for (const auto& p : out) ports.push_back(p.BindPort);
  EXPECT_EQ(ports, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(files, (std::vector<std::string>{dir.path() + "/a.json", dir.path() + "/b.json",
                                             dir.path() + "/b.json"}));

  struct Case {
    const char* file;
    const char* content;  // null: a dangling symbolic link
    const char* error;    // part of the message
  } cases[] = {
      {"d.json", "{\"proxyConfigs\": [", "d.json: syntax error: offset="},
      {"e.json", "[1, 2]", "e.json: not a JSON object"},
      {"notes.txt", "not a definition document", "notes.txt: syntax error"},
      {"f.json", nullptr, "stat "},
  };
  for (const Case& c : cases) {
    testing::TempDir bad;
    bad.Write("a.json", R"({"proxyConfigs":[{"bindPort":1}]})");
    if (c.content != nullptr) {
      bad.Write(c.file, c.content);
    } else {
      ASSERT_EQ(symlink("/nonexistent/target", (bad.path() + "/" + c.file).c_str()), 0);
    }
    std::vector<ProxyInstance> kept = out;
    Status st = ReadProxyConfigDir(bad.path(), &kept);
    ASSERT_FALSE(st.ok()) << c.file;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    EXPECT_EQ(kept, out) << c.file;
  }
  EXPECT_FALSE(ReadProxyConfigDir(dir.path() + "/missing", &out).ok());
}

TEST(CheckPortsTest, TakesUdpPortsAndNamesTheFieldOutOfRange) {
  struct Case {
    int64_t bind_port;
    int64_t upstream_port;
    const char* error;  // "" when the ports pass
  };
  const Case cases[] = {
      {1, 65535, ""},
      {65535, 1, ""},
      {0, 0, ""},  // the API requires both; a file without them still starts
      {70000, 9, "bindPort: must be 65535 or less"},
      {65536, 9, "bindPort: must be 65535 or less"},
      {-3, 9, "bindPort: must be 0 or more"},
      {INT64_MIN, 9, "bindPort: must be 0 or more"},
      {9, 99999, "upstreamPort: must be 65535 or less"},
      {9, INT64_MAX, "upstreamPort: must be 65535 or less"},
      {9, -1, "upstreamPort: must be 0 or more"},
      {-1, -1, "bindPort: must be 0 or more"},  // the first field wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bind_port) + " " + std::to_string(c.upstream_port));
    ProxyInstance d;
    d.BindPort = c.bind_port;
    d.UpstreamPort = c.upstream_port;
    const Status st = CheckPorts(d);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error);
  }
}

// Needs no expectation: if CheckError ended the process on an ok status, the test would not
// complete.
TEST(CheckErrorTest, ReturnsOnSuccess) { CheckError(Status::Ok()); }

}  // namespace
}  // namespace zelvar::proxy
