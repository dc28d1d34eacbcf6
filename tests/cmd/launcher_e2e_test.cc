// Launcher mode of the real binary: base64 definitions and a watch file as
// the two positional arguments, fatal-only logging, and a process that stays
// up after start.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "cmd/cli_fixture.h"
#include "support/net.h"

namespace zelvar::testing {
namespace {

using LauncherE2eTest = CliTest;

TEST_F(LauncherE2eTest, InvalidBase64EndsWithTheCheckRoutinesFatalLine) {
  RunResult r = RunCommand({ZelvarBinary(), "not base64!", watch_});
  EXPECT_EQ(r.status, 1);
  std::vector<LogLine> lines = ParseLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].Keys(), (std::vector<std::string>{"level", "ts", "msg", "error"}));
  EXPECT_EQ(lines[0].level(), "fatal");
  EXPECT_EQ(lines[0].msg(), "error");
  EXPECT_NE(lines[0].Str("error").find("base64"), std::string::npos) << r.out;
}

TEST_F(LauncherE2eTest, ValidDocumentsStayUpWithoutWritingAnything) {
  uint16_t port = FreeUdpPort();
  // The duplicate would be warned about at any level but fatal.
  const std::string documents[] = {
      "{\"proxyConfigs\":[]}",
      "",
      Document({DefinitionJson(port, "a"), DefinitionJson(port, "b")}),
  };
  for (const std::string& document : documents) {
    // A third argument is ignored.
    Process p({ZelvarBinary(), base64::Encode(document), watch_, "ignored"});
    EXPECT_FALSE(p.Wait(kSettleTime).has_value()) << document << "\n" << p.Stdout();
    EXPECT_EQ(p.Stdout(), "") << document;
    EXPECT_EQ(p.Stderr(), "") << document;
  }
}

TEST_F(LauncherE2eTest, RegistersAndRelaysWithoutWritingAnything) {
  UdpSocket upstream;
  UdpSocket client;
  uint16_t port = FreeUdpPort();
  std::string document = Document({DefinitionJson(port, "a", upstream.port()),
                                   DefinitionJson(port, "duplicate", upstream.port())});
  Process p({ZelvarBinary(), base64::Encode(document), watch_});
  // The proxy listens on the fixed bind address 0.0.0.0 and wraps what a
  // client sends on its way to the upstream.
  std::optional<Datagram> wrapped;
  for (int attempt = 0; attempt < 50 && !wrapped; ++attempt) {
    client.SendTo("hello", "127.0.0.1", port);
    wrapped = upstream.Receive(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(wrapped.has_value()) << p.Stdout() << p.Stderr();
  EXPECT_NE(wrapped->data, "hello");
  EXPECT_GT(wrapped->data.size(), std::string("hello").size());
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Stdout(), "");
  EXPECT_EQ(p.Stderr(), "");
}

}  // namespace
}  // namespace zelvar::testing
