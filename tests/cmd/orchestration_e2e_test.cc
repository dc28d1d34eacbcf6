// The real binary under a service manager or an orchestrator: a graceful
// stop (sessions that exist are served, newcomers refused and counted, exit
// status 0 within the drain), the drain cut short by a second signal or
// ended early once no session is left, a stop as PID 1 of a PID namespace,
// SIGHUP reloading the definitions directory (ports the API took over left
// alone, refused edits changing nothing), and the messages a fake
// NOTIFY_SOCKET receives.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cli_fixture.h"
#include "support/log_line.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A definition with a client timeout of its own.
std::string TimedDefinition(uint16_t bindPort, const std::string& name, uint16_t upstreamPort,
                            int64_t clientTimeoutMs) {
  std::string d = DefinitionJson(bindPort, name, upstreamPort);
  // Position 1 is just past the opening brace, so a timeout of 300 gives
  // {"clientTimeout":300,"bindPort":... and the trailing comma is valid because other members
  // follow.
  d.insert(1, "\"clientTimeout\":" + std::to_string(clientTimeoutMs) + ",");
  return d;
}

// The source port from which the upstream receives the next datagram of
// `client` sent to `proxyPort`; 0 when nothing arrives.
uint16_t RelayedFrom(UdpSocket& client, uint16_t proxyPort, UdpSocket& upstream,
                     std::chrono::milliseconds wait = 2s) {
  // Exactly one datagram is sent, with no retry. The drain test relies on this when it expects a
  // refusal count of exactly 1.
  client.SendTo("ping", "127.0.0.1", proxyPort);
  auto d = upstream.Receive(wait);
  // The port seen here belongs to the proxy's socket towards the upstream, not to the client.
  // Tests compare it across calls: the same port means the session was kept. Zero can stand for
  // "nothing arrived" because no real sender has port 0.
  return d ? d->from_port : 0;
}

// Sends until something arrives (the proxy may still be starting).
uint16_t RelayedFromEventually(UdpSocket& client, uint16_t proxyPort, UdpSocket& upstream) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Ten tries of 500 ms give the proxy about five seconds to come up. A ping that arrives after
    // its own try has ended is picked up by the next one.
    if (uint16_t port = RelayedFrom(client, proxyPort, upstream, 500ms)) return port;
  }
  return 0;
}

class OrchestrationTest : public CliTest {
 protected:
  // "env <vars> zelvar start ..." so that the variables reach the relay.
  std::unique_ptr<Process> StartWith(const std::vector<std::string>& env,
                                     const std::vector<std::string>& extra) {
    // env replaces itself with the command it runs, so the process id stays the same and Signal()
    // reaches the relay, not a wrapper. With no variables it just runs the command.
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const std::string& a : StartArgs(extra)) argv.push_back(a);
    auto p = std::make_unique<Process>(argv);
    return p;
  }

  std::optional<LogLine> WaitForMsg(Process& p, const std::string& msg) {
    // The search text includes the key and both quotes, so a message that merely begins with or
    // contains the wanted one does not match. The message must hold no character that JSON would
    // escape.
    auto line = p.WaitForLineContaining("\"msg\":\"" + msg + "\"", kLineTimeout);
    if (!line) return std::nullopt;
    return LogLine(*line);
  }
};

// The `n`th line (from 1) with the message `msg`.
std::optional<LogLine> WaitForNth(Process& p, const std::string& msg, int n) {
  int seen = 0;
  auto line = p.WaitForLine(
      [&](const std::string& l) {
        return l.find("\"msg\":\"" + msg + "\"") != std::string::npos && ++seen == n;
      },
      kLineTimeout);
  if (!line) return std::nullopt;
  return LogLine(*line);
}

// The "Closing proxy" lines written so far.
int ClosedProxies(Process& p) {
  int n = 0;
  for (const LogLine& line : ParseLines(p.Stdout())) n += line.msg() == "Closing proxy";
  return n;
}

// The process whose parent is `parent` (bounded wait for it to appear);
// -1 when none.
pid_t ChildOf(pid_t parent) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      // pid (comm) state ppid ...: the name may hold spaces and parentheses.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stol(name));
    }
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

std::string MetricLine(uint16_t apiPort, const std::string& name) {
  auto r = HttpRequest(apiPort, "GET", "/metrics");
  if (!r) return "";
  // The leading newline ties the name to the start of a line and the brace ends it, so comment
  // lines and longer metric names are passed over. Only samples with labels can match.
  size_t at = r->body.find("\n" + name + "{");
  if (at == std::string::npos) return "";
  size_t end = r->body.find('\n', at + 1);
  // Starting at at + 1 drops the newline that was matched. If the body ends without one, end is
  // npos and substr takes the rest.
  return r->body.substr(at + 1, end - at - 1);
}

TEST_F(OrchestrationTest, DrainServesSessionsRefusesNewcomersAndExitsZeroInTime) {
  // All checks between the signal and the last /metrics request have to fit into this time,
  // because the API must still answer during them.
  constexpr int kDrainSeconds = 4;
  UdpSocket upstream;
  const uint16_t proxyPort = FreeUdpPort();
  const uint16_t apiPort = FreeTcpPort();
  const std::string config = MakeDir("config");
  dir_.Write("config/a.json", Document({TimedDefinition(proxyPort, "a", upstream.port(), 60000)}));
  auto zelvar = StartWith({"ZELVAR_DRAIN_SECONDS=" + std::to_string(kDrainSeconds)},
                          {"-c", config, "--api", "-p", std::to_string(apiPort)});
  ASSERT_TRUE(WaitForMsg(*zelvar, "api started!"));

  UdpSocket established;
  // The session has to exist before the signal, or this client would itself count as a newcomer.
  // Its port is kept for the comparison during the drain.
  const uint16_t sessionPort = RelayedFromEventually(established, proxyPort, upstream);
  ASSERT_NE(sessionPort, 0);
  auto ready = HttpRequest(apiPort, "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  // Taken before the signal is sent, so the bound further down covers the whole stop and not just
  // the part after the log line.
  const auto signalled = Clock::now();
  zelvar->Signal(SIGTERM);
  auto started = WaitForMsg(*zelvar, "graceful stop started");
  ASSERT_TRUE(started) << zelvar->Stdout();
  EXPECT_EQ(started->Str("signal"), "SIGTERM");
  EXPECT_EQ(started->Int("drain seconds"), kDrainSeconds);
  EXPECT_EQ(started->Int("sessions"), 1);

  ready = HttpRequest(apiPort, "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "draining");
  // The established client is still relayed, from its own socket.
  EXPECT_EQ(RelayedFrom(established, proxyPort, upstream), sessionPort);
  // A newcomer is refused: nothing reaches the upstream, and it is counted.
  UdpSocket newcomer;
  // Silence is the expected result, so the full wait is always spent here; 300 ms instead of the
  // default 2 s saves drain time.
  EXPECT_EQ(RelayedFrom(newcomer, proxyPort, upstream, 300ms), 0);
  EXPECT_EQ(MetricLine(apiPort, "zelvar_proxy_dropped_draining_total"),
            "zelvar_proxy_dropped_draining_total{bind_port=\"" + std::to_string(proxyPort) +
                "\",name=\"a\"} 1");

  // The session never goes idle here (60 s timeout): the drain runs out.
  const auto bound = signalled + std::chrono::seconds(kDrainSeconds + 1);
  // The bound is the drain plus one second of grace. If the checks above took 1 s, 5 - 1 = 4 s are
  // left to wait. The result can be negative, which the std::max below turns into a wait of zero.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now());
  EXPECT_EQ(zelvar->Wait(std::max(left, 0ms)), 0) << zelvar->Stdout();
  const std::vector<LogLine> lines = ParseLines(zelvar->Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().msg(), "graceful stop finished");
  EXPECT_EQ(lines.back().Str("reason"), "time is up");
  EXPECT_EQ(lines.back().Int("sessions"), 1);
}

TEST_F(OrchestrationTest, DrainEndsOnceNoSessionIsLeftOrAtASecondSignal) {
  struct Case {
    const char* what;
    int64_t clientTimeoutMs;
    bool secondSignal;
    int status;
    const char* lastMsg;
  };
  // The first case lets a 300 ms client timeout empty the session table. The second keeps its
  // session for 60 s, so only the second signal can end the drain early, with status 128 + 2 =
  // 130.
  const Case cases[] = {
      {"sessions swept", 300, false, 0, "graceful stop finished"},
      {"second signal", 60000, true, 128 + SIGINT, "graceful stop cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdpSocket upstream;
    const uint16_t proxyPort = FreeUdpPort();
    // Both cases run in one temporary directory, so each gets its own config directory; otherwise
    // the second process would start from the first case's directory.
    const std::string config = MakeDir(std::string("config-") + (c.secondSignal ? "2" : "1"));
    std::filesystem::path file = std::filesystem::path(config) / "a.json";
    // The file name is given to Write relative to the temporary directory, for example
    // config-1/a.json.
    dir_.Write(file.lexically_relative(dir_.path()).string(),
               Document({TimedDefinition(proxyPort, "a", upstream.port(), c.clientTimeoutMs)}));
    // The drain of 600 s is far longer than the 20 s wait for the exit, so a process that merely
    // ran out its drain could not pass.
    auto zelvar = StartWith({"ZELVAR_DRAIN_SECONDS=600"}, {"-c", config});
    ASSERT_TRUE(WaitForMsg(*zelvar, "UDP Proxy started!"));
    UdpSocket client;
    ASSERT_NE(RelayedFromEventually(client, proxyPort, upstream), 0);
    zelvar->Signal(SIGTERM);
    ASSERT_TRUE(WaitForMsg(*zelvar, "graceful stop started"));
    // SIGINT differs from the first signal on purpose of the check: status 130 shows that the
    // second signal decided the exit, where SIGTERM would give 143.
    if (c.secondSignal) zelvar->Signal(SIGINT);
    EXPECT_EQ(zelvar->Wait(20s), c.status) << zelvar->Stdout();
    const std::vector<LogLine> lines = ParseLines(zelvar->Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().msg(), c.lastMsg);
    if (!c.secondSignal) {
      EXPECT_EQ(lines.back().Str("reason"), "no session left");
    }
  }
}

TEST_F(OrchestrationTest, WithoutADrainASignalEndsTheProcessAtOnceWithoutALine) {
  const uint16_t proxyPort = FreeUdpPort();
  const std::string config = MakeDir("config");
  dir_.Write("config/a.json", Document({DefinitionJson(proxyPort, "a")}));
  auto zelvar = StartWith({"ZELVAR_DRAIN_SECONDS=0"}, {"-c", config});
  ASSERT_TRUE(WaitForMsg(*zelvar, "UDP Proxy started!"));
  // The line count is taken before the signal, so an equal count after the exit shows that the
  // stop logged nothing.
  const size_t before = ParseLines(zelvar->Stdout()).size();
  zelvar->Signal(SIGTERM);
  EXPECT_EQ(zelvar->Wait(10s), 128 + SIGTERM);
  EXPECT_EQ(ParseLines(zelvar->Stdout()).size(), before);
}

// Every way the relay ends of its own accord frees its ports by the time
// the process has ended, so that a service restarted at once can bind them.
// On io_uring the kernel's requests on the sockets would hold them open
// until the ring of the ended process is torn down, milliseconds later.
TEST_F(OrchestrationTest, PortsAreFreeTheMomentAStopHasEnded) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool rewriteWatchFile;  // else SIGTERM
    int status;
  } cases[] = {
      {"drain with no session left", {"ZELVAR_DRAIN_SECONDS=30"}, false, 0},
      {"stop under a service manager", {"NOTIFY_SOCKET=" + dir_.path() + "/none"}, false,
       128 + SIGTERM},
      {"watch file", {}, true, 0},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (const char* io : {"uring", "epoll"}) {
      UdpSocket upstream;
      const uint16_t proxyPort = FreeUdpPort();
      const std::string dir = "config" + std::to_string(run++);
      const std::string config = MakeDir(dir);
      dir_.Write(dir + "/a.json", Document({DefinitionJson(proxyPort, "a", upstream.port())}));
      dir_.Write("watch.env", "roomId=test\n");
      std::vector<std::string> env = c.env;
      env.push_back(std::string("ZELVAR_IO=") + io);
      // With debug lines, the watch file's first reading can be waited for.
      auto zelvar = StartWith(env, {"-c", config, "-d"});
      ASSERT_TRUE(WaitForMsg(*zelvar, "UDP Proxy started!")) << c.name;
      // A session: its upstream-facing socket is received on too.
      UdpSocket client;
      ASSERT_NE(RelayedFromEventually(client, proxyPort, upstream), 0) << c.name;
      if (c.rewriteWatchFile) {
        // A change made before the first reading would be taken as the
        // room itself; one half written would read as no room at all.
        ASSERT_TRUE(WaitForMsg(*zelvar, "envfile item test")) << zelvar->Stdout();
        ASSERT_TRUE(dir_.Replace("watch.env", "roomId=next\n"));
      } else {
        zelvar->Signal(SIGTERM);
      }
      EXPECT_EQ(zelvar->Wait(10s), c.status) << c.name << " " << io;
      EXPECT_TRUE(UdpPortBindable(proxyPort)) << c.name << " " << io;
    }
  }
}

TEST_F(OrchestrationTest, SighupReloadsTheDirectoryAndKeepsUnchangedSessions) {
  UdpSocket upstream1, upstream2, client;
  const uint16_t kept = FreeUdpPort(), removed = FreeUdpPort(), changed = FreeUdpPort(),
                 added = FreeUdpPort(), viaApi = FreeUdpPort();
  const uint16_t apiPort = FreeTcpPort();
  const std::string config = MakeDir("config");
  dir_.Write("config/kept.json", Document({DefinitionJson(kept, "kept", upstream1.port())}));
  dir_.Write("config/removed.json",
             Document({DefinitionJson(removed, "removed", upstream1.port())}));
  dir_.Write("config/changed.json",
             Document({DefinitionJson(changed, "changed", upstream1.port())}));
  auto zelvar = StartWith({}, {"-c", config, "--api", "-p", std::to_string(apiPort)});
  ASSERT_TRUE(WaitForMsg(*zelvar, "api started!"));
  // This proxy stands in no file of the directory. The reload must neither remove it nor include
  // it in its counts.
  auto posted = HttpRequest(apiPort, "POST", "/proxy", DefinitionJson(viaApi, "api", 9),
                            {{"Content-Type", "application/json"}});
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 201);

  // A session opened before the reload is what makes the later port comparison meaningful.
  const uint16_t session = RelayedFromEventually(client, kept, upstream1);
  ASSERT_NE(session, 0);

  std::filesystem::remove(config + "/removed.json");
  // The bind port and name stay the same and only the upstream port differs, so traffic reaching
  // upstream2 proves that the new definition took effect.
  dir_.Write("config/changed.json",
             Document({DefinitionJson(changed, "changed", upstream2.port())}));
  dir_.Write("config/added.json", Document({DefinitionJson(added, "added", upstream2.port())}));
  zelvar->Signal(SIGHUP);
  auto summary = WaitForMsg(*zelvar, "definitions reloaded");
  ASSERT_TRUE(summary) << zelvar->Stdout();
  // Each count matches one file: added.json is new, removed.json is gone, changed.json has another
  // upstream and kept.json is untouched. Had the proxy from the API been counted as well, these
  // numbers would not add up.
  EXPECT_EQ(summary->Int("added"), 1);
  EXPECT_EQ(summary->Int("removed"), 1);
  EXPECT_EQ(summary->Int("changed"), 1);
  EXPECT_EQ(summary->Int("unchanged"), 1);
  EXPECT_EQ(summary->Int("failed"), 0);

  EXPECT_EQ(RelayedFrom(client, kept, upstream1), session) << "the unchanged proxy kept its session";
  // The wait is on upstream1, where this proxy used to send, so a proxy that survived the reload
  // would be noticed.
  EXPECT_EQ(RelayedFrom(client, removed, upstream1, 300ms), 0);
  EXPECT_NE(RelayedFromEventually(client, changed, upstream2), 0);
  EXPECT_NE(RelayedFromEventually(client, added, upstream2), 0);
  auto api = HttpRequest(apiPort, "GET", "/proxy/" + std::to_string(viaApi));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200) << "a proxy added over the API is left alone";
  auto ready = HttpRequest(apiPort, "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  // A document that does not parse changes nothing.
  dir_.Write("config/zz-broken.json", "{\"proxyConfigs\": [");
  // A valid removal is paired with the broken file. If the reload applied the parts it could read,
  // this proxy would disappear; the relay check on its port below shows that it stays.
  std::filesystem::remove(config + "/added.json");
  zelvar->Signal(SIGHUP);
  auto failed = WaitForMsg(*zelvar, "reload failed, definitions unchanged");
  ASSERT_TRUE(failed) << zelvar->Stdout();
  EXPECT_NE(failed->Str("error").find("zz-broken.json"), std::string::npos) << failed->Str("error");
  EXPECT_EQ(RelayedFrom(client, kept, upstream1), session);
  EXPECT_NE(RelayedFrom(client, added, upstream2), 0);
  EXPECT_TRUE(zelvar->Running());
}

// A proxy on several loops has a listening socket on each: a reload that
// replaces it and a removal through the API free all of them, so that the
// port is served again, and can be bound, at once.
TEST_F(OrchestrationTest, AProxyOnSeveralLoopsFreesEverySocketOnReloadAndRemoval) {
  UdpSocket upstream1, upstream2;
  const uint16_t port = FreeUdpPort();
  const uint16_t apiPort = FreeTcpPort();
  auto spread = [](std::string json) { return json.insert(json.size() - 1, ",\"loops\":4"); };
  const std::string config = MakeDir("config");
  dir_.Write("config/a.json", Document({spread(DefinitionJson(port, "a", upstream1.port()))}));
  auto zelvar = StartWith({"ZELVAR_LOOPS=4"}, {"-c", config, "--api", "-p", std::to_string(apiPort)});
  ASSERT_TRUE(WaitForMsg(*zelvar, "api started!"));
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (int i = 2; i < 10; ++i) {
    clients.push_back(std::make_unique<UdpSocket>("127.0.0." + std::to_string(i)));
    ASSERT_NE(RelayedFromEventually(*clients.back(), port, upstream1), 0) << i;
  }

  dir_.Write("config/a.json", Document({spread(DefinitionJson(port, "a", upstream2.port()))}));
  zelvar->Signal(SIGHUP);
  auto summary = WaitForMsg(*zelvar, "definitions reloaded");
  ASSERT_TRUE(summary) << zelvar->Stdout();
  EXPECT_EQ(summary->Int("changed"), 1);
  EXPECT_EQ(summary->Int("failed"), 0);
  for (auto& client : clients) EXPECT_NE(RelayedFromEventually(*client, port, upstream2), 0);
  auto stored = HttpRequest(apiPort, "GET", "/proxy/" + std::to_string(port));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->body.find("\"loops\":4}"), std::string::npos) << stored->body;

  auto removed = HttpRequest(apiPort, "DELETE", "/proxy/" + std::to_string(port));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  EXPECT_TRUE(UdpPortBindable(port));
  auto posted = HttpRequest(apiPort, "POST", "/proxy",
                            spread(DefinitionJson(port, "a", upstream1.port())),
                            {{"Content-Type", "application/json"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 201) << posted->body;
  for (auto& client : clients) EXPECT_NE(RelayedFromEventually(*client, port, upstream1), 0);
  EXPECT_TRUE(zelvar->Running());
}

// A proxy that the API swapped in on a directory's port belongs to the API:
// no later reload counts it unchanged or stops it, whatever the file does.
TEST_F(OrchestrationTest, AReloadLeavesAPortTheApiTookOverAlone) {
  UdpSocket upstream1, upstream2, client;
  const uint16_t port = FreeUdpPort();
  const uint16_t apiPort = FreeTcpPort();
  const std::string config = MakeDir("config");
  dir_.Write("config/a.json", Document({DefinitionJson(port, "file", upstream1.port())}));
  auto zelvar = StartWith({}, {"-c", config, "--api", "-p", std::to_string(apiPort)});
  ASSERT_TRUE(WaitForMsg(*zelvar, "api started!"));
  const std::string path = "/proxy/" + std::to_string(port);
  auto removed = HttpRequest(apiPort, "DELETE", path);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200);
  auto posted = HttpRequest(apiPort, "POST", "/proxy",
                            DefinitionJson(port, "api", upstream2.port()),
                            {{"Content-Type", "application/json"}});
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 201);

  // The file still defines the port: it cannot have it back.
  zelvar->Signal(SIGHUP);
  auto first = WaitForNth(*zelvar, "definitions reloaded", 1);
  ASSERT_TRUE(first) << zelvar->Stdout();
  EXPECT_EQ(first->Int("unchanged"), 0);
  EXPECT_EQ(first->Int("failed"), 1);

  std::filesystem::remove(config + "/a.json");
  zelvar->Signal(SIGHUP);
  auto second = WaitForNth(*zelvar, "definitions reloaded", 2);
  ASSERT_TRUE(second) << zelvar->Stdout();
  EXPECT_EQ(second->Int("removed"), 0);
  EXPECT_EQ(ClosedProxies(*zelvar), 1) << "only the DELETE closed one";
  auto api = HttpRequest(apiPort, "GET", path);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_NE(api->body.find("\"api\""), std::string::npos) << api->body;
  EXPECT_NE(RelayedFromEventually(client, port, upstream2), 0);
}

// An edit that registration would refuse changes nothing, wherever it is:
// the running proxy keeps its session, and a removal made in the same edit
// does not happen. The line names the file and the field.
TEST_F(OrchestrationTest, ARefusedEditLeavesTheRunningProxiesAsTheyWere) {
  UdpSocket upstream, client;
  const uint16_t port = FreeUdpPort(), other = FreeUdpPort();
  const std::string config = MakeDir("config");
  const std::string good = DefinitionJson(port, "a", upstream.port());
  auto edited = [](std::string d, const std::string& from, const std::string& to) {
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  dir_.Write("config/a.json", Document({good}));
  auto zelvar = StartWith({}, {"-c", config});
  ASSERT_TRUE(WaitForMsg(*zelvar, "UDP Proxy started!"));
  const uint16_t session = RelayedFromEventually(client, port, upstream);
  ASSERT_NE(session, 0);

  const struct {
    const char* what;
    const char* file;  // written; a.json is removed when it is another
    std::string document;
    const char* field;
  } cases[] = {
      {"negative limit", "a.json", Document({edited(good, "{", "{\"maxClients\":-1,")}),
       "maxClients"},
      {"short AES key", "a.json",
       Document({edited(good, "MDEyMzQ1Njc4OWFiY2RlZg==", "c2hvcnQ=")}), "aesKey"},
      {"new file with a short CRC magic", "b.json",
       Document({edited(DefinitionJson(other, "b"), "EjRWeA==", "AAE=")}), "crcMagic"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write(std::string("config/") + c.file, c.document);
    if (std::string(c.file) != "a.json") std::filesystem::remove(config + "/a.json");
    zelvar->Signal(SIGHUP);
    auto failed = WaitForNth(*zelvar, "reload failed, definitions unchanged", ++failures);
    ASSERT_TRUE(failed) << zelvar->Stdout();
    const std::string error = failed->Str("error");
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
    EXPECT_NE(error.find(std::string(c.field) + ": "), std::string::npos) << error;
    EXPECT_EQ(RelayedFrom(client, port, upstream), session);
    std::filesystem::remove(std::string(config) + "/" + c.file);
    dir_.Write("config/a.json", Document({good}));
  }
  EXPECT_EQ(ClosedProxies(*zelvar), 0);
  EXPECT_EQ(LineIndex(ParseLines(zelvar->Stdout()), "definitions reloaded"), -1);
}

// As PID 1 of a PID namespace (a container without an init), a signal
// without a handler never arrives: the relay ends at once all the same.
TEST_F(OrchestrationTest, AStopSignalEndsTheRelayAsPidOneOfANamespace) {
  if (RunCommand({"/usr/bin/unshare", "-pf", "--mount-proc", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "unshare of a PID namespace is not permitted here";
  }
  const std::string config = MakeDir("config");
  dir_.Write("config/a.json", Document({DefinitionJson(FreeUdpPort(), "a")}));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::vector<std::string> argv = {"/usr/bin/unshare", "-pf", "--mount-proc", "--kill-child"};
    for (const std::string& a : StartArgs({"-c", config})) argv.push_back(a);
    Process unshare(argv);
    ASSERT_TRUE(WaitForMsg(unshare, "UDP Proxy started!")) << unshare.Stderr();
    const pid_t relay = ChildOf(unshare.pid());
    ASSERT_GT(relay, 0);
    ASSERT_EQ(::kill(relay, sig), 0);
    EXPECT_EQ(unshare.Wait(10s), 128 + sig) << unshare.Stdout();
  }
}

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  // The socket must be bound before the process starts, since a datagram sent to a path that does
  // not exist yet is lost. Tests check bound() first for that reason.
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last zero of the cleared structure
    // in place as terminator.
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next message that is not a watchdog ping; counts the pings.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 10s) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 100 ms lets the loop look at the deadline again. A timeout or an
      // interrupted poll just goes round once more.
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[512];
      // A datagram socket hands over one whole message per call, so a message of several lines
      // arrives together and needs no reassembly.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      std::string m(buf, static_cast<size_t>(n));
      if (m == "WATCHDOG=1") {
        // Pings come at times the test cannot predict. Taking them out here lets callers compare
        // the next state message exactly.
        ++pings;
        continue;
      }
      return m;
    }
    return std::nullopt;
  }

  // Adds up over all calls of Next, and grows only while one of them is reading.
  int pings = 0;

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(OrchestrationTest, TellsTheServiceManagerReadyReloadingWatchdogAndStopping) {
  const std::string socketPath = dir_.path() + "/notify";
  NotifySocket manager(socketPath);
  ASSERT_TRUE(manager.bound());
  const std::string config = MakeDir("config");
  dir_.Write("config/a.json", Document({DefinitionJson(FreeUdpPort(), "a")}));
  auto zelvar = StartWith({"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=200000",
                           "ZELVAR_DRAIN_SECONDS=30"},
                          {"-c", config});
  EXPECT_EQ(manager.Next(), "READY=1");
  zelvar->Signal(SIGHUP);
  auto reloading = manager.Next();
  ASSERT_TRUE(reloading);
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  EXPECT_EQ(manager.Next(), "READY=1");
  // Fed every 100 ms: a ping may come before the first READY=1 or not.
  EXPECT_EQ(manager.Next(500ms), std::nullopt);  // counts the pings meanwhile
  EXPECT_GT(manager.pings, 0) << "idle loops feed the watchdog";
  zelvar->Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(zelvar->Wait(10s), 0) << "no session: the drain ends at once";

  // Without a drain the signal still ends the process at once, after
  // telling the service manager.
  auto plain = StartWith({"NOTIFY_SOCKET=" + socketPath}, {"-c", config});
  EXPECT_EQ(manager.Next(), "READY=1");
  plain->Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(plain->Wait(10s), 128 + SIGTERM);
}

// A service manager that asks for a watchdog period of 1 us gets a ping
// every millisecond at most, not a thread that sends without pause.
TEST_F(OrchestrationTest, AWatchdogPeriodBelowTheFloorIsFedEveryMillisecond) {
  const std::string socketPath = dir_.path() + "/notify";
  NotifySocket manager(socketPath);
  ASSERT_TRUE(manager.bound());
  const std::string config = MakeDir("config");
  dir_.Write("config/a.json", Document({DefinitionJson(FreeUdpPort(), "a")}));
  const auto started = Clock::now();
  auto zelvar = StartWith({"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=1"}, {"-c", config});
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(manager.Next(300ms), std::nullopt);  // counts the pings meanwhile
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  EXPECT_GT(manager.pings, 0);
  // A sleep never ends early: at most one ping per millisecond since start.
  EXPECT_LE(manager.pings, elapsedMs + 1);
  auto warned = WaitForMsg(*zelvar, "watchdog period too short");
  ASSERT_TRUE(warned) << zelvar->Stdout();
  EXPECT_EQ(warned->Int("feed usec"), 1000);
}

}  // namespace
}  // namespace zelvar::testing
