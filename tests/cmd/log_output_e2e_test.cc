// The real binary's log output when nobody reads it: a stalled pipe holds
// up no relaying and no exit of the watch file, and lines that do not fit
// are counted; a reader that is gone, or an output closed from the start,
// does not end the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cli_fixture.h"
#include "support/eventually.h"
#include "support/net.h"

extern char** environ;

namespace zelvar::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kAesKey[] = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr char kAesIV[] = "ZmVkY2JhOTg3NjU0MzIxMA==";
constexpr char kCrcKey[] = "a2V5";
constexpr char kCrcMagic[] = "EjRWeA==";
constexpr char kRandKey[] = "cmFuZA==";

// The program with its standard output on `out_fd` (closed when -1) and
// standard error in a file; killed by its id at the end.
class Spawned {
 public:
  Spawned(std::vector<std::string> argv, int out_fd, const std::string& err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or nothing while it still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    Eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string ReadFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The value of the sample `name` in a /metrics body, or -1.
int64_t Sample(const std::string& body, const std::string& name) {
  size_t at = body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(body.substr(at + name.size() + 2));
}

class LogOutputE2eTest : public CliTest {
 protected:
  void SetUp() override {
    if (access(PeerBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "zelvar-peer is not built";
    peer_ = std::make_unique<Process>(std::vector<std::string>{
        PeerBinary(), "--port", std::to_string(testing::FreeUdpPort()), "--aesKey", kAesKey,
        "--aesIV", kAesIV, "--crcKey", kCrcKey, "--crcMagic", kCrcMagic, "--udprandkey", kRandKey,
        "--quiet"});
    auto line = peer_->WaitForLineContaining("zelvar-peer: listening on 127.0.0.1:", 10s);
    ASSERT_TRUE(line);
    peer_port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    proxy_port_ = FreeUdpPort();
    api_port_ = FreeTcpPort();
    err_path_ = dir_.path() + "/stderr";
  }

  // "start --debug --api" with one proxy in front of the peer.
  std::unique_ptr<Spawned> Start(int out_fd) {
    const std::string definition =
        "{\"bindPort\":" + std::to_string(proxy_port_) +
        ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":" + std::to_string(peer_port_) +
        ",\"name\":\"logged\",\"aesKey\":\"" + kAesKey + "\",\"aesIV\":\"" + kAesIV +
        "\",\"crcKey\":\"" + kCrcKey + "\",\"crcMagic\":\"" + kCrcMagic + "\",\"udprandkey\":\"" +
        kRandKey + "\"}";
    auto p = std::make_unique<Spawned>(
        StartArgs({"--debug", "--api", "-p", std::to_string(api_port_), "-C",
                   "{\"proxyConfigs\":[" + definition + "]}"}),
        out_fd, err_path_);
    EXPECT_GT(p->pid(), 0);
    // Up once the API answers and the proxy relays.
    EXPECT_TRUE(Eventually([&] { return Health(); }, 10s));
    return p;
  }

  bool Health() {
    auto r = HttpRequest(api_port_, "GET", "/healthcheck", "", {}, 2s);
    return r && r->status == 200;
  }

  std::string Metrics() {
    auto r = HttpRequest(api_port_, "GET", "/metrics", "", {}, 5s);
    return r && r->status == 200 ? r->body : "";
  }

  // One datagram from `client` through the proxy and back.
  // The client's source port may have been one of the new clients' a
  // moment ago: answers to them can still arrive there, and are passed over.
  bool Echo(UdpSocket& client, const std::string& payload) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      client.SendTo(payload, "127.0.0.1", proxy_port_);
      const auto until = std::chrono::steady_clock::now() + 2s;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto d = client.Receive(left);
        if (!d) break;
        if (d->data == payload) return true;
      }
    }
    return false;
  }

  // `n` new clients, one datagram each: a debug line each on the loop.
  // Each comes from an address of its own, 127.21.x.y, with a port the
  // kernel picks: no test listens there, and thousands of them take no
  // ports from the tests' turn, which would leave too few for the tests
  // running beside this one.
  void NewClients(int n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(proxy_port_);
    for (int i = 0; i < n; ++i, ++clients_) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) | (21u << 16) |
                                   (static_cast<uint32_t>(clients_ / 250 % 256) << 8) |
                                   static_cast<uint32_t>(clients_ % 250 + 1));
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      close(fd);
    }
  }

  std::unique_ptr<Process> peer_;
  uint16_t peer_port_ = 0;
  uint16_t proxy_port_ = 0;
  uint16_t api_port_ = 0;
  std::string err_path_;
  uint32_t clients_ = 0;  // new clients so far, each from an address of its own
};

constexpr char kDroppedFull[] = "zelvar_log_lines_dropped_total{reason=\"queue_full\"}";
constexpr char kWriteErrors[] = "zelvar_log_lines_dropped_total{reason=\"write_error\"}";

// Standard output a pipe that nobody reads: the loop keeps relaying while
// new clients log, the lines that do not fit are counted, and a change of
// the watch file still ends the process.
TEST_F(LogOutputE2eTest, AStalledOutputHoldsUpNeitherTheLoopNorTheWatchFile) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills at once
  auto zelvar = Start(fds[1]);
  close(fds[1]);
  UdpSocket established("127.0.0.1", 0);
  ASSERT_TRUE(Echo(established, "before"));

  // More than a megabyte of lines: the pipe and the queue behind it fill.
  NewClients(6000);
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    NewClients(1);  // a line while the output is stalled
    if (Echo(established, "answer " + std::to_string(i))) ++answered;
  }
  EXPECT_EQ(answered, 40);
  const std::string metrics = Metrics();
  EXPECT_GT(Sample(metrics, kDroppedFull), 0) << metrics;
  EXPECT_EQ(Sample(metrics, kWriteErrors), 0);

  {
    std::ofstream(dir_.path() + "/watch.new") << "roomId=next\n";
  }
  std::filesystem::rename(dir_.path() + "/watch.new", watch_);
  EXPECT_EQ(zelvar->Wait(30s), std::optional<int>(0));
  close(fds[0]);
}

// Lines that could not be queued are told in one line once the output
// flows again, with the count that /metrics gives.
TEST_F(LogOutputE2eTest, OnceTheOutputFlowsAgainOneLineTellsHowManyWereDropped) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  auto zelvar = Start(fds[1]);
  close(fds[1]);
  NewClients(6000);
  UdpSocket established("127.0.0.1", 0);
  ASSERT_TRUE(Echo(established, "after the flood"));
  const int64_t dropped = Sample(Metrics(), kDroppedFull);
  ASSERT_GT(dropped, 0);

  // Read until the line comes (the pipe is drained as fast as it is written).
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  size_t told = std::string::npos;
  Eventually(
      [&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        told = out.find("\"msg\":\"log lines dropped\"");
        return told != std::string::npos && out.find('\n', told) != std::string::npos;
      },
      20s);
  ASSERT_NE(told, std::string::npos);
  const std::string line = out.substr(out.rfind('\n', told) + 1,
                                      out.find('\n', told) - out.rfind('\n', told) - 1);
  LogLine parsed(line);
  EXPECT_EQ(parsed.level(), "error");
  EXPECT_EQ(parsed.Keys(), (std::vector<std::string>{"level", "ts", "msg", "dropped"}));
  EXPECT_EQ(parsed.Int("dropped"), dropped) << line;
  close(fds[0]);
}

// A reader that went away, or an output closed before the start: the
// process lives on and relays, and lost lines are counted where they were
// written at all.
TEST_F(LogOutputE2eTest, AGoneOrClosedOutputDoesNotEndTheProcess) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "standard output closed" : "reader gone");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);  // nobody will ever read
    auto zelvar = Start(closed ? -1 : fds[1]);
    close(fds[1]);
    UdpSocket client("127.0.0.1", 0);
    EXPECT_TRUE(Echo(client, "still here"));
    NewClients(20);
    EXPECT_TRUE(Echo(client, "still here"));
    EXPECT_FALSE(zelvar->Wait(300ms).has_value());
    EXPECT_TRUE(Health());
    if (!closed) {
      EXPECT_TRUE(Eventually([&] { return Sample(Metrics(), kWriteErrors) > 20; }));
      // Told once on standard error, not once a line.
      EXPECT_EQ(ReadFile(err_path_), "write error: Broken pipe\n");
    }
    kill(zelvar->pid(), SIGKILL);
    zelvar->Wait(10s);
    proxy_port_ = FreeUdpPort();
    api_port_ = FreeTcpPort();
  }
}

}  // namespace
}  // namespace zelvar::testing
