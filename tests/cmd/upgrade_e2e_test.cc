// Live upgrades of the real binary (SIGUSR2), run from a copy in a
// temporary directory so that the file can be replaced as a package
// upgrade would: every client keeps its session (no new upstream-facing
// socket) across two upgrades in a row and under traffic, the API and a
// proxy it added survive, a file that cannot take over leaves the old
// process serving, and a service manager hears who serves. The successors are this test's to end:
// it is their subreaper, and ends each by its pid.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.h"
#include "support/key_material.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::UdpSocket;

using testing::kCrcKey;
using testing::kIv;
using testing::kKey;
using testing::kMagic;
using testing::kRand;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A process an upgrade started: killed by its pid and reaped at the end.
struct Successor {
  pid_t pid = -1;
  ~Successor() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    (void)::waitpid(pid, &status, 0);
  }
};

class UpgradeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Successors outlive the process that started them: they become ours.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    binary_ = dir_.path() + "/zelvar";
    std::filesystem::copy_file(testing::ZelvarBinary(), binary_);
    peer_ = std::make_unique<Process>(std::vector<std::string>{
        testing::PeerBinary(), "--aesKey", kKey, "--aesIV", kIv, "--crcKey", kCrcKey,
        "--crcMagic", kMagic, "--udprandkey", kRand, "--port",
        std::to_string(testing::FreeUdpPort()), "--address", "127.0.0.1"});
    auto line = peer_->WaitForLineContaining("listening on", 10s);
    ASSERT_TRUE(line);
    peerPort_ = std::stoi(line->substr(line->rfind(':') + 1));
    bindPort_ = testing::FreeUdpPort();
    for (int i = 0; i < 4; ++i) {
      clients_.push_back(std::make_unique<UdpSocket>("127.0.0." + std::to_string(2 + i)));
    }
  }

  // A definition on `port` in front of the peer, spread over two loops.
  std::string Definition(uint16_t port) const {
    return "{\"bindPort\":" + std::to_string(port) +
           ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":" + std::to_string(peerPort_) +
           ",\"name\":\"e2e\",\"clientTimeout\":60000,\"vexloHeartbeatInterval\":1000,"
           "\"aesKey\":\"" + kKey + "\",\"aesIV\":\"" + kIv + "\",\"crcKey\":\"" + kCrcKey +
           "\",\"crcMagic\":\"" + kMagic + "\",\"udprandkey\":\"" + kRand + "\",\"loops\":2}";
  }

  // Starts the copy with one proxy (and the API on `apiPort` unless 0),
  // and opens every client's session.
  // `env`: variables set for it (through env(1)).
  void StartRelay(uint16_t apiPort = 0, const std::vector<std::string>& env = {}) {
    const std::string doc = "{\"proxyConfigs\":[" + Definition(bindPort_) + "]}";
    const std::string watch = dir_.Write("watch.env", "roomId=e2e\n");
    std::vector<std::string> args;
    if (!env.empty()) {
      args.push_back("/usr/bin/env");
      args.insert(args.end(), env.begin(), env.end());
    }
    args.insert(args.end(), {binary_, "start", "-d", "-C", doc, "-w", watch, "-b", "127.0.0.1"});
    if (apiPort != 0) args.insert(args.end(), {"--api", "-p", std::to_string(apiPort)});
    relay_ = std::make_unique<Process>(args);
    ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));
    if (apiPort != 0) {
      ASSERT_TRUE(relay_->WaitForLineContaining("api started!", 10s));
    }
    ASSERT_TRUE(RoundTrips("hello"));
  }

  // Every client sends to `port` (the first proxy's by default) and gets
  // its echo back from there.
  bool RoundTrips(const std::string& what, uint16_t port = 0) {
    if (port == 0) port = bindPort_;
    for (size_t i = 0; i < clients_.size(); ++i) {
      const std::string payload = what + " " + std::to_string(i);
      if (!clients_[i]->SendTo(payload, "127.0.0.1", port)) return false;
      auto got = clients_[i]->Receive(5s);
      if (!got || got->data != payload || got->from_port != port) return false;
    }
    return true;
  }

  // Waits (a bounded while) until the debug lines tell `want` sessions
  // opened: the lines reach the test a little after the datagrams.
  size_t SessionsSettleAt(size_t want) {
    for (int i = 0; i < 500 && SessionsOpened() < want; ++i) std::this_thread::sleep_for(10ms);
    return SessionsOpened();
  }

  // Sessions opened so far, by their debug lines (the successors write to
  // the same output).
  size_t SessionsOpened() {
    size_t n = 0;
    for (const std::string& l : relay_->StdoutLines()) {
      n += l.find("new client connection: ") != std::string::npos;
    }
    return n;
  }

  // The n-th line whose msg is `msg`, waited for.
  std::optional<testing::LogLine> NthLine(const std::string& msg, size_t n) {
    size_t seen = 0;
    auto line = relay_->WaitForLine(
        [&](const std::string& l) {
          testing::LogLine parsed(l);
          return parsed.ok() && parsed.msg() == msg && seen++ == n;
        },
        15s);
    if (!line) return std::nullopt;
    return testing::LogLine(*line);
  }

  testing::TempDir dir_;
  std::string binary_;
  std::unique_ptr<Process> peer_;
  std::unique_ptr<Process> relay_;
  std::vector<std::unique_ptr<UdpSocket>> clients_;
  uint16_t bindPort_ = 0;
  int peerPort_ = 0;
};

TEST_F(UpgradeE2eTest, SessionsSurviveTwoUpgradesInARow) {
  StartRelay();
  // Every client's and the heartbeat's.
  const size_t opened = SessionsSettleAt(clients_.size() + 1);
  ASSERT_EQ(opened, clients_.size() + 1);
  Successor first, second;
  relay_->Signal(SIGUSR2);
  auto done = NthLine("upgrade finished", 0);
  ASSERT_TRUE(done);
  first.pid = static_cast<pid_t>(done->Int("pid"));
  EXPECT_EQ(relay_->Wait(10s), 0);  // the old process leaves with status 0
  EXPECT_TRUE(RoundTrips("after one"));

  ASSERT_EQ(::kill(first.pid, SIGUSR2), 0);
  done = NthLine("upgrade finished", 1);
  ASSERT_TRUE(done);
  second.pid = static_cast<pid_t>(done->Int("pid"));
  EXPECT_NE(second.pid, first.pid);
  int status = -1;
  ASSERT_EQ(::waitpid(first.pid, &status, 0), first.pid);
  first.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(RoundTrips("after two"));
  // No client needed a new session: their upstream source ports stayed.
  EXPECT_EQ(SessionsOpened(), opened);
}

// Put at the executable's path in place of the real one: a program that
// speaks the handover as `how` (the stand-in successor, told by a file
// beside it) or a script.
void Replace(const std::string& path, const std::string& how) {
  std::filesystem::remove(path);
  if (how == "missing") return;
  if (how == "exit" || how == "crash") {
    WriteFile(path, how == "exit" ? "#!/bin/sh\nexit 3\n" : "#!/bin/sh\nkill -SEGV $$\n");
    chmod(path.c_str(), 0755);
    return;
  }
  std::filesystem::copy_file(FAKE_SUCCESSOR, path);
  chmod(path.c_str(), how == "not executable" ? 0644 : 0755);
  WriteFile(path + ".how", how + "\n");
}

// Every way a new program can fail leaves the old process serving: its
// proxies with their sessions and its API (which an upgrade stops
// accepting only once the new process has greeted).
TEST_F(UpgradeE2eTest, AFileThatCannotTakeOverLeavesTheOldProcessServing) {
  const uint16_t apiPort = testing::FreeTcpPort();
  StartRelay(apiPort);
  const size_t opened = SessionsSettleAt(clients_.size() + 1);
  ASSERT_EQ(opened, clients_.size() + 1);
  struct Case {
    const char* how;
    const char* error;
  };
  const Case cases[] = {
      {"missing", "no such file"},
      {"not executable", "permission denied"},
      {"crash", "signal 11"},
      {"exit", "status 3"},
      {"other-version", "handover version 4"},
      {"garbage", "not a handover message"},
      {"refuse", "cannot build the proxy"},
      // After the old process stopped receiving and sent the sessions.
      {"refuse-late", "cannot import"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Replace(binary_, c.how);
    relay_->Signal(SIGUSR2);
    auto failed = NthLine("upgrade failed", n++);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->Str("error").find(c.error), std::string::npos) << failed->Str("error");
    EXPECT_TRUE(relay_->Running());
    EXPECT_TRUE(RoundTrips(c.how));
    auto health = testing::HttpRequest(apiPort, "GET", "/healthcheck");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  EXPECT_EQ(SessionsOpened(), opened);
  // The table of proxies, held still during each upgrade, takes changes again.
  auto added = testing::HttpRequest(apiPort, "POST", "/proxy", Definition(testing::FreeUdpPort()),
                                    {{"Content-Type", "application/json"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201) << added->body;
}

// The API's socket is served by the new process, and a proxy the API
// added keeps running with its sessions.
TEST_F(UpgradeE2eTest, TheApiAndAProxyItAddedSurvive) {
  const uint16_t apiPort = testing::FreeTcpPort();
  StartRelay(apiPort);
  const uint16_t added = testing::FreeUdpPort();
  auto r = testing::HttpRequest(apiPort, "POST", "/proxy", Definition(added),
                                {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_LT(r->status, 300) << r->body;
  ASSERT_TRUE(RoundTrips("added", added));
  // Both proxies' clients and heartbeats.
  const size_t opened = SessionsSettleAt(2 * (clients_.size() + 1));
  ASSERT_EQ(opened, 2 * (clients_.size() + 1));
  Successor next;
  relay_->Signal(SIGUSR2);
  auto done = NthLine("upgrade finished", 0);
  ASSERT_TRUE(done);
  next.pid = static_cast<pid_t>(done->Int("pid"));
  EXPECT_EQ(done->Int("proxies"), 2);
  EXPECT_EQ(relay_->Wait(10s), 0);
  auto listed = testing::HttpRequest(apiPort, "GET", "/proxy/" + std::to_string(added));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_TRUE(RoundTrips("after", added));
  EXPECT_TRUE(RoundTrips("after"));
  EXPECT_EQ(SessionsOpened(), opened);
}

// Under steady traffic every datagram sent before, during and after the
// upgrade comes back: the sockets' buffers hold what arrives while they
// change hands (none overflows at this rate).
TEST_F(UpgradeE2eTest, NothingIsLostUnderTraffic) {
  StartRelay();
  const size_t opened = SessionsSettleAt(clients_.size() + 1);
  // Fewer than a client socket's buffer holds: the echoes are read after.
  constexpr int kPerClient = 200;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int n = 0; n < kPerClient; ++n) {
      for (size_t i = 0; i < clients_.size(); ++i) {
        clients_[i]->SendTo("t" + std::to_string(n), "127.0.0.1", bindPort_);
      }
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Halfway: the upgrade.
  while (sent < kPerClient / 2) std::this_thread::sleep_for(1ms);
  Successor next;
  relay_->Signal(SIGUSR2);
  auto done = NthLine("upgrade finished", 0);
  sender.join();
  ASSERT_TRUE(done);
  next.pid = static_cast<pid_t>(done->Int("pid"));
  for (size_t i = 0; i < clients_.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    std::set<std::string> got;
    while (got.size() < kPerClient) {
      auto d = clients_[i]->Receive(3s);
      if (!d) break;
      got.insert(d->data);
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kPerClient));
  }
  EXPECT_EQ(SessionsOpened(), opened);
}

// Under a service manager: RELOADING=1 from the old process, then MAINPID=
// naming the new one, and READY=1 only after that and from the new
// process, so that a manager that hears its main process alone
// (NotifyAccess=main) follows the change.
TEST_F(UpgradeE2eTest, TheServiceManagerHearsWhoServes) {
  const std::string path = dir_.path() + "/notify";
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(manager, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  // The next message and its sender's pid.
  const auto next = [&]() -> std::pair<std::string, pid_t> {
    pollfd p{manager, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {"", 0};
    char buf[512];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(manager, &m, 0);
    if (n < 0) return {"", 0};
    ucred cred{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_type == SCM_CREDENTIALS) std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    }
    return {std::string(buf, static_cast<size_t>(n)), cred.pid};
  };
  StartRelay(0, {"NOTIFY_SOCKET=" + path});
  ASSERT_EQ(next().first, "READY=1");
  Successor successor;
  relay_->Signal(SIGUSR2);
  auto done = NthLine("upgrade finished", 0);
  ASSERT_TRUE(done);
  successor.pid = static_cast<pid_t>(done->Int("pid"));
  std::vector<std::pair<std::string, pid_t>> said;
  while (said.empty() || said.back().first != "READY=1") {
    auto m = next();
    if (m.first.empty()) break;
    said.push_back(m);
  }
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said[0].first.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << said[0].first;
  EXPECT_EQ(said[0].second, relay_->pid());
  EXPECT_EQ(said[1].first, "MAINPID=" + std::to_string(successor.pid));
  EXPECT_EQ(said[1].second, relay_->pid());
  EXPECT_EQ(said.back().first, "READY=1");
  EXPECT_EQ(said.back().second, successor.pid);
  ::close(manager);
}

// An upgrade while another one waits for its new process, or during a
// graceful stop, is refused with its reason; the one under way goes on.
TEST_F(UpgradeE2eTest, AnUpgradeDuringAnotherOrADrainIsRefused) {
  StartRelay(0, {"ZELVAR_DRAIN_SECONDS=30"});
  // A new program that greets and then says nothing holds the first
  // upgrade until its bound.
  Replace(binary_, "hello");
  relay_->Signal(SIGUSR2);
  ASSERT_TRUE(NthLine("upgrade started", 0));
  relay_->Signal(SIGUSR2);
  auto refused = NthLine("upgrade refused", 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Str("reason"), "an upgrade is under way");
  auto failed = NthLine("upgrade failed", 0);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->Str("error").find("timed out"), std::string::npos) << failed->Str("error");
  EXPECT_TRUE(RoundTrips("after"));

  relay_->Signal(SIGTERM);
  ASSERT_TRUE(NthLine("graceful stop started", 0));
  relay_->Signal(SIGUSR2);
  refused = NthLine("upgrade refused", 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Str("reason"), "a graceful stop is under way");
  size_t started = 0;
  for (const std::string& l : relay_->StdoutLines()) {
    started += testing::LogLine(l).msg() == "upgrade started";
  }
  EXPECT_EQ(started, 1u);
}

}  // namespace
}  // namespace zelvar
