// End-to-end tests of the relay: the real zelvar binary in front of the real
// zelvar-peer, driven over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/icmp.h"
#include "support/log_line.h"
#include "support/key_material.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::UdpSocket;

using testing::kCrcKey;
using testing::kIv;
using testing::kKey;
using testing::kMagic;
using testing::kRand;

struct Definition {
  int bindPort = 0;
  int upstreamPort = 0;
  std::string upstreamAddress = "127.0.0.1";
  int clientTimeout = 60000;
  int heartbeat = 0;
  std::string aesKey = kKey;
  int maxQueueDelay = -1;  // below zero: absent
  int loops = 0;           // 0: absent

  std::string Json() const {
    return "{\"bindPort\":" + std::to_string(bindPort) + ",\"upstreamAddress\":\"" +
           upstreamAddress + "\",\"upstreamPort\":" + std::to_string(upstreamPort) +
           ",\"name\":\"e2e\",\"clientTimeout\":" + std::to_string(clientTimeout) +
           ",\"vexloHeartbeatInterval\":" + std::to_string(heartbeat) + ",\"aesKey\":\"" +
           aesKey + "\",\"aesIV\":\"" + kIv + "\",\"crcKey\":\"" + kCrcKey +
           "\",\"crcMagic\":\"" + kMagic + "\",\"udprandkey\":\"" + kRand + "\"" +
           (maxQueueDelay >= 0 ? ",\"maxQueueDelay\":" + std::to_string(maxQueueDelay) : "") +
           (loops > 0 ? ",\"loops\":" + std::to_string(loops) : "") + "}";
  }
};

// The decimal number that starts at `at` in `text` (-1 if none).
int NumberAt(const std::string& text, size_t at) {
  int value = -1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = (value < 0 ? 0 : value * 10) + (text[at] - '0');
    ++at;
  }
  return value;
}

// The number that follows `label` in `text` (-1 if none).
int NumberAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  return at == std::string::npos ? -1 : NumberAt(text, at + label.size());
}

// What the kernel shows of the UDP socket bound to 127.0.0.1:`port`
// (/proc/net/udp): bytes waiting in its receive queue and datagrams
// dropped so far. Nothing when no such socket is found. The address counts
// too: a port the kernel picked for the relay can be bound on another
// loopback address at the same time (the admission test's sources on
// 127.20.x.y take theirs from the kernel).
struct QueueState {
  uint64_t queued_bytes = 0;
  uint64_t drops = 0;
  bool operator==(const QueueState&) const = default;
};

std::optional<QueueState> SocketQueue(int port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, rest, last;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != want) continue;
    while (fields >> rest) last = rest;  // drops is the last field
    QueueState q;
    q.queued_bytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    q.drops = std::stoull(last);
    return q;
  }
  return std::nullopt;
}

// Waits until the queue of the socket on `port` holds something and has
// stopped changing (the sender is done), then returns it.
std::optional<QueueState> SettledQueue(int port) {
  std::optional<QueueState> last;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    auto now = SocketQueue(port);
    if (now && now->queued_bytes > 0 && last && *now == *last) return now;
    last = now;
  }
  return std::nullopt;
}

// The value of a counter of the proxy on `bind_port` in GET /metrics.
// The value of a proxy's metric as written, or "" when it is missing.
std::string ProxyMetricText(uint16_t api_port, int bind_port, const std::string& name) {
  auto r = testing::HttpRequest(api_port, "GET", "/metrics");
  if (!r || r->status != 200) return "";
  const std::string prefix =
      "zelvar_proxy_" + name + "{bind_port=\"" + std::to_string(bind_port) + "\"";
  std::istringstream lines(r->body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(line.rfind(' ') + 1);
  }
  return "";
}

int64_t ProxyCounter(uint16_t api_port, int bind_port, const std::string& name) {
  const std::string v = ProxyMetricText(api_port, bind_port, name + "_total");
  return v.empty() ? -1 : std::stoll(v);
}

double ProxyGauge(uint16_t api_port, int bind_port, const std::string& name) {
  const std::string v = ProxyMetricText(api_port, bind_port, name);
  return v.empty() ? -1 : std::stod(v);
}

// Stops `process` and waits until every one of its threads has stopped:
// kill returns before they do, and a loop thread still running could read
// what the test means to queue.
bool StopAll(Process& process) {
  process.Signal(SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(process.pid()) + "/task";
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
        all = false;
      }
    }
    if (all) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Asks for a receive buffer of `bytes` on a test socket, past the system's
// limit where the test may.
void LargeReceiveBuffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

class RelayE2eTest : public ::testing::Test {
 protected:
  // The peer on `address`, echoing, or forwarding to `forward` when given.
  void StartPeer(const std::string& address = "127.0.0.1", const std::string& forward = "") {
    std::vector<std::string> args{testing::PeerBinary(), "--aesKey", kKey,     "--aesIV",
                                  kIv,                   "--crcKey", kCrcKey, "--crcMagic",
                                  kMagic,                "--udprandkey", kRand, "--port",
                                  std::to_string(testing::FreeUdpPort()), "--address", address};
    if (!forward.empty()) args.insert(args.end(), {"--forward", forward});
    peer_ = std::make_unique<Process>(args);
    auto line = peer_->WaitForLineContaining("listening on", 10s);
    ASSERT_TRUE(line);
    peer_port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }

  // A definition that listens on `bindPort` and relays to the started peer.
  Definition InFrontOfPeer(int bindPort) const {
    Definition d;
    d.bindPort = bindPort;
    d.upstreamPort = peer_port_;
    return d;
  }

  // Starts zelvar on the given definitions at debug level, its proxies
  // bound to `bind` (the default bind when empty), with the API on
  // `api_port` when it is not 0.
  void StartRelay(const std::vector<Definition>& defs, const std::string& bind = "127.0.0.1",
                  int api_port = 0) {
    std::string doc = "{\"proxyConfigs\":[";
    for (size_t i = 0; i < defs.size(); ++i) doc += (i ? "," : "") + defs[i].Json();
    doc += "]}";
    std::string watch = dir_.Write("watch.env", "roomId=e2e\n");
    std::vector<std::string> args{testing::ZelvarBinary(), "start", "-d", "-C", doc, "-w", watch};
    if (!bind.empty()) args.insert(args.end(), {"-b", bind});
    if (api_port != 0) args.insert(args.end(), {"--api", "-p", std::to_string(api_port)});
    relay_ = std::make_unique<Process>(args);
  }

  // Starts a relay with `d` and an API on `api_port`, and opens a session
  // through it for `client` ("hello"). `server` is behind the peer.
  struct Session {
    uint16_t server_side = 0;  // the peer's session port, as `server` sees it
    int relay_port = -1;       // the relay's upstream-facing socket
  };
  Session StartWithSession(const Definition& d, uint16_t api_port, UdpSocket& client,
                           UdpSocket& server) {
    Session session;
    StartRelay({d}, "127.0.0.1", api_port);
    if (!relay_->WaitForLineContaining("api started!", 10s)) return session;
    if (!client.SendTo("hello", "127.0.0.1", static_cast<uint16_t>(d.bindPort))) return session;
    auto hello = server.Receive(5s);
    if (!hello) return session;
    session.server_side = hello->from_port;
    session.relay_port = NewConnectionPort(0);
    return session;
  }

  // The local port of the upstream-facing socket opened for the n-th new
  // client connection (from the relay's debug line).
  int NewConnectionPort(size_t n, std::chrono::milliseconds wait = 5s) {
    const std::string prefix = "new client connection: ";
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<int> ports;
      for (const auto& l : relay_->StdoutLines()) {
        size_t at = l.find(prefix);
        size_t end = at == std::string::npos ? at : l.find(" -> ", at);
        if (end == std::string::npos) continue;
        ports.push_back(NumberAt(l, l.rfind(':', end) + 1));
      }
      if (ports.size() > n) return ports[n];
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  testing::TempDir dir_;
  std::unique_ptr<Process> peer_;
  std::unique_ptr<Process> relay_;
  int peer_port_ = 0;
};

TEST_F(RelayE2eTest, RelaysManyClientsEachOnItsOwnUpstreamPort) {
  StartPeer();
  Definition d = InFrontOfPeer(testing::FreeUdpPort());
  StartRelay({d});
  ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));

  constexpr int kClients = 5;
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpSocket>());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      std::string payload = "client " + std::to_string(i) + " round " + std::to_string(round) +
                            std::string(static_cast<size_t>(round * 700), 'x');
      ASSERT_TRUE(clients[i]->SendTo(payload, "127.0.0.1", static_cast<uint16_t>(d.bindPort)));
      auto got = clients[i]->Receive(5s);
      ASSERT_TRUE(got) << "client " << i << " round " << round;
      EXPECT_EQ(got->data, payload);
      EXPECT_EQ(got->from_port, d.bindPort);
    }
  }
  // One line at start names the event loop's backend: the one ZELVAR_IO
  // asked for, unless the kernel refused io_uring and the line says so.
  auto backendLine = relay_->WaitForLineContaining("\"msg\":\"event loop backend\"", 1s);
  ASSERT_TRUE(backendLine);
  const testing::LogLine backend(*backendLine);
  EXPECT_EQ(backend.level(), "info");
  const char* asked = std::getenv("ZELVAR_IO");
  const std::string reason = backend.Str("reason");
  if (asked != nullptr && reason.rfind("io_uring unavailable", 0) != 0) {
    EXPECT_EQ(backend.Str("backend"), asked);
    EXPECT_EQ(reason, "ZELVAR_IO");
  }
  if (backend.Str("backend") == "uring" && std::getenv("ZELVAR_HOLD_US") == nullptr) {
    EXPECT_EQ(backend.Int("holdUs"), 150);
  }
  std::set<int> ports;
  for (int i = 0; i < kClients; ++i) ports.insert(NewConnectionPort(static_cast<size_t>(i)));
  EXPECT_EQ(ports.size(), static_cast<size_t>(kClients));  // one upstream port per client
  EXPECT_EQ(NewConnectionPort(kClients, 200ms), -1);        // and no more
}

// ZELVAR_HOLD_US from never holding to the longest hold: the start line
// shows the limit, and bursts from many clients (which a busy loop may
// hold back for a batch) come back whole, each to its own client.
TEST_F(RelayE2eTest, EveryHoldLimitRelaysEveryDatagramToItsClient) {
  StartPeer();
  for (const char* micros : {"0", "2000"}) {
    SCOPED_TRACE(micros);
    Definition d = InFrontOfPeer(testing::FreeUdpPort());
    const char* before = std::getenv("ZELVAR_HOLD_US");
    const std::string saved = before != nullptr ? before : "";
    setenv("ZELVAR_HOLD_US", micros, 1);
    StartRelay({d});
    if (before != nullptr) {
      setenv("ZELVAR_HOLD_US", saved.c_str(), 1);
    } else {
      unsetenv("ZELVAR_HOLD_US");
    }
    ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));
    auto backendLine = relay_->WaitForLineContaining("\"msg\":\"event loop backend\"", 1s);
    ASSERT_TRUE(backendLine);
    const testing::LogLine backend(*backendLine);
    if (backend.Str("backend") == "uring") {
      EXPECT_EQ(backend.Int("holdUs"), std::atoi(micros));
    }

    constexpr int kClients = 8;
    constexpr int kRounds = 20;
    std::vector<std::unique_ptr<UdpSocket>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpSocket>());
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kClients; ++i) {
        const std::string payload = std::to_string(i) + "/" + std::to_string(round);
        ASSERT_TRUE(clients[i]->SendTo(payload, "127.0.0.1", static_cast<uint16_t>(d.bindPort)));
      }
      for (int i = 0; i < kClients; ++i) {
        auto got = clients[i]->Receive(5s);
        ASSERT_TRUE(got) << "client " << i << " round " << round;
        EXPECT_EQ(got->data, std::to_string(i) + "/" + std::to_string(round));
      }
    }
    relay_.reset();
  }
}

TEST_F(RelayE2eTest, OnlyTheUpstreamMayAnswer) {
  StartPeer();
  Definition d = InFrontOfPeer(testing::FreeUdpPort());
  StartRelay({d});
  UdpSocket client, stranger;
  ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));
  client.SendTo("hello", "127.0.0.1", static_cast<uint16_t>(d.bindPort));
  ASSERT_TRUE(client.Receive(5s));
  int upstream_side = NewConnectionPort(0);
  ASSERT_GT(upstream_side, 0);
  // 20 bytes or less would pass unwrapped to the client if accepted.
  stranger.SendTo("not from upstream", "127.0.0.1", static_cast<uint16_t>(upstream_side));
  EXPECT_FALSE(client.Receive(300ms));
}

TEST_F(RelayE2eTest, IdleClientsReconnectOnANewUpstreamPort) {
  StartPeer();
  Definition d = InFrontOfPeer(testing::FreeUdpPort());
  d.clientTimeout = 200;
  StartRelay({d});
  ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));
  UdpSocket client;
  client.SendTo("one", "127.0.0.1", static_cast<uint16_t>(d.bindPort));
  ASSERT_TRUE(client.Receive(5s));
  auto timeout = relay_->WaitForLineContaining("\"msg\":\"client timeout\"", 5s);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(testing::LogLine(*timeout).Str("client"),
            "127.0.0.1:" + std::to_string(client.port()));
  client.SendTo("two", "127.0.0.1", static_cast<uint16_t>(d.bindPort));
  auto got = client.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "two");
  int first = NewConnectionPort(0), second = NewConnectionPort(1);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
}

TEST_F(RelayE2eTest, HeartbeatsAreAcknowledgedAndAnswered) {
  StartPeer();
  Definition d = InFrontOfPeer(testing::FreeUdpPort());
  d.heartbeat = 100;
  const uint16_t api_port = testing::FreeTcpPort();
  StartRelay({d}, "127.0.0.1", api_port);
  ASSERT_TRUE(relay_->WaitForLineContaining("Launch Heartbeat Thread", 10s));
  std::this_thread::sleep_for(800ms);
  // zelvar-peer acknowledges with the heartbeat's sequence number: every
  // acknowledged periodic heartbeat is timed.
  const std::string timed =
      ProxyMetricText(api_port, d.bindPort, "heartbeat_rtt_seconds_count");
  ASSERT_FALSE(timed.empty());
  EXPECT_GE(std::stoll(timed), 3) << "round trips timed";
  EXPECT_GT(ProxyGauge(api_port, d.bindPort, "heartbeat_last_rtt_seconds"), 0);
  relay_->Signal(SIGKILL);
  relay_->Wait(5s);
  peer_->Signal(SIGTERM);
  ASSERT_TRUE(peer_->Wait(10s));
  // "received N datagrams (H heartbeats, P reply heartbeats), answered M, acked A, ..."
  std::string summary = peer_->Stderr();
  size_t open = summary.find('(');
  ASSERT_NE(open, std::string::npos) << summary;
  int periodic = NumberAt(summary, open + 1);
  int replies = NumberAfter(summary, "heartbeats, ");
  int acked = NumberAfter(summary, "acked ");
  ASSERT_TRUE(periodic >= 0 && replies >= 0 && acked >= 0) << summary;
  EXPECT_GE(periodic, 3);
  EXPECT_EQ(acked, periodic);
  // Every ACK got a reply heartbeat, except perhaps the one in flight at the end.
  EXPECT_GE(replies, acked - 1);
  EXPECT_LE(replies, acked);
  EXPECT_EQ(relay_->Stdout().find("ACK packet decode error"), std::string::npos);
}

TEST_F(RelayE2eTest, StartFailuresLeaveOtherProxiesRunning) {
  StartPeer();
  UdpSocket taken;
  Definition busy = InFrontOfPeer(taken.port()), unresolvable,
             bad_key = InFrontOfPeer(testing::FreeUdpPort()),
             good = InFrontOfPeer(testing::FreeUdpPort());
  unresolvable.bindPort = testing::FreeUdpPort();
  // A label above 63 bytes fits in no name server query: the relay's
  // lookup fails without asking the network.
  unresolvable.upstreamAddress = std::string(64, 'x') + ".invalid";
  unresolvable.upstreamPort = 9;
  bad_key.aesKey = "c2hvcnQ=";  // 5 bytes
  StartRelay({busy, unresolvable, bad_key, good});

  auto listen_error = relay_->WaitForLineContaining("error listening on bind port", 10s);
  ASSERT_TRUE(listen_error);
  EXPECT_EQ(testing::LogLine(*listen_error).Int("bind port"), busy.bindPort);
  auto resolve_error = relay_->WaitForLineContaining("error resolving upstream address", 10s);
  ASSERT_TRUE(resolve_error);
  EXPECT_NE(testing::LogLine(*resolve_error).Str("error").find("no such host"), std::string::npos);
  auto failed = relay_->WaitForLineContaining("Initial Proxy Failed", 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(testing::LogLine(*failed).Int("bindPort"), bad_key.bindPort);
  EXPECT_TRUE(relay_->WaitForLineContaining("aesKey length error", 1s));

  // The last definition is registered after the failures above were logged.
  ASSERT_TRUE(relay_->WaitForLine(
      [&](const std::string& l) {
        testing::LogLine line(l);
        return line.msg() == "UDP Proxy started!" && line.Int("bind port") == good.bindPort;
      },
      10s));
  UdpSocket client;
  client.SendTo("still relays", "127.0.0.1", static_cast<uint16_t>(good.bindPort));
  auto got = client.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "still relays");
  EXPECT_TRUE(relay_->Running());
}

// The default bind takes clients of both families on one port, answers each
// from that port, and reaches an upstream of either family.
TEST_F(RelayE2eTest, TheDefaultBindServesBothFamilies) {
  for (const std::string upstream : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE("upstream " + upstream);
    StartPeer(upstream);
    Definition d = InFrontOfPeer(testing::FreeUdpPort());
    d.upstreamAddress = upstream == "::1" ? "[::1]" : upstream;
    StartRelay({d}, "");
    ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));
    for (const std::string client_ip : {"127.0.0.1", "::1"}) {
      UdpSocket client(client_ip);
      for (int round = 0; round < 2; ++round) {
        const std::string payload = "from " + client_ip + " round " + std::to_string(round);
        ASSERT_TRUE(client.SendTo(payload, client_ip, static_cast<uint16_t>(d.bindPort)));
        auto got = client.Receive(5s);
        ASSERT_TRUE(got) << "client " << client_ip;
        EXPECT_EQ(got->data, payload);
        EXPECT_EQ(got->from_ip, client_ip);
        EXPECT_EQ(got->from_port, d.bindPort);
      }
    }
    relay_.reset();
    peer_.reset();
  }
}

// On the default bind an answer leaves from the address its client sent
// to, not from one the route picks among the host's addresses: a client
// connected to that address, as game clients are, and the NAT in front of
// a client, take answers only from there. A client that turns to another
// address gets its next answers from that one. IPv6 has only ::1 on
// loopback: there the answers still arrive, sent with their source. A
// proxy on several loops answers so from each of them.
TEST_F(RelayE2eTest, TheDefaultBindAnswersFromTheAddressTheClientSentTo) {
  for (const int loops : {0, 4}) {
    SCOPED_TRACE("loops " + std::to_string(loops));
    StartPeer();
    Definition d = InFrontOfPeer(testing::FreeUdpPort());
    d.loops = loops;
    StartRelay({d}, "");
    ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));
    const auto port = static_cast<uint16_t>(d.bindPort);
    struct Case {
      std::string client;
      std::vector<std::string> to;  // in turn, a burst of datagrams to each
      bool connected;
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.2", "127.0.0.4", "127.0.0.2"}, false},
        {"127.0.0.1", {"127.0.0.3"}, true},
        {"::1", {"::1"}, true},
        // Sources that a proxy on several loops spreads over them.
        {"127.0.0.5", {"127.0.0.2", "127.0.0.6"}, false},
        {"127.0.0.7", {"127.0.0.8"}, true},
        {"127.0.0.9", {"127.0.0.3"}, false},
        {"127.0.0.10", {"127.0.0.4"}, true},
    };
    constexpr int kBurst = 4;  // answers in one round may leave as one segmented send
    for (const Case& c : cases) {
      UdpSocket client(c.client);
      for (const std::string& to : c.to) {
        SCOPED_TRACE(c.client + (c.connected ? " connected to " : " sending to ") + to);
        if (c.connected) {
          ASSERT_TRUE(client.Connect(to, port));
        }
        for (int i = 0; i < kBurst; ++i) {
          const std::string payload = "to " + to + " #" + std::to_string(i);
          ASSERT_TRUE(c.connected ? client.Send(payload) : client.SendTo(payload, to, port));
        }
        for (int i = 0; i < kBurst; ++i) {
          auto got = client.Receive(5s);
          ASSERT_TRUE(got) << "answer " << i;
          EXPECT_EQ(got->data, "to " + to + " #" + std::to_string(i));
          EXPECT_EQ(got->from_ip, to);
          EXPECT_EQ(got->from_port, port);
        }
      }
    }
    relay_.reset();
    peer_.reset();
  }
}

// ICMP errors about earlier datagrams, forged as a firewall or an attacker
// would send them, leave every session where it is: the client's datagrams
// keep reaching the upstream from the same port, on the relay's side and on
// the peer's.
TEST_F(RelayE2eTest, IcmpErrorsLeaveSessionsOnTheirPorts) {
  if (!testing::CanForgeIcmp()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  struct Forged {
    uint8_t type, code;
  };
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE("family of " + ip);
    const std::vector<Forged> errors =
        ip == "::1" ? std::vector<Forged>{{1, 1}, {1, 4}, {1, 6}, {4, 0}}
                    : std::vector<Forged>{{3, 13}, {3, 3}, {3, 6}, {3, 7}, {3, 2}, {12, 0}};
    UdpSocket server(ip);
    StartPeer(ip, (ip == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(server.port()));
    Definition d = InFrontOfPeer(testing::FreeUdpPort());
    d.upstreamAddress = ip == "::1" ? "[::1]" : ip;
    StartRelay({d}, "");
    ASSERT_TRUE(relay_->WaitForLineContaining("UDP Proxy started!", 10s));
    UdpSocket client(ip);

    ASSERT_TRUE(client.SendTo("first", ip, static_cast<uint16_t>(d.bindPort)));
    auto at_server = server.Receive(5s);
    ASSERT_TRUE(at_server);
    const uint16_t session_port = at_server->from_port;  // the peer's session socket
    server.SendTo("answer", ip, session_port);
    ASSERT_TRUE(client.Receive(5s));
    const int relay_port = NewConnectionPort(0);  // the relay's upstream-facing socket
    ASSERT_GT(relay_port, 0);

    for (const Forged& e : errors) {
      ASSERT_TRUE(testing::ForgeIcmpError(ip, static_cast<uint16_t>(relay_port), ip,
                                          static_cast<uint16_t>(peer_port_), e.type, e.code));
      ASSERT_TRUE(testing::ForgeIcmpError(ip, session_port, ip, server.port(), e.type, e.code));
      const std::string payload = "after " + std::to_string(e.type) + "/" + std::to_string(e.code);
      ASSERT_TRUE(client.SendTo(payload, ip, static_cast<uint16_t>(d.bindPort)));
      at_server = server.Receive(5s);
      ASSERT_TRUE(at_server) << payload;
      EXPECT_EQ(at_server->data, payload);
      EXPECT_EQ(at_server->from_port, session_port) << payload;
      server.SendTo(payload, ip, session_port);
      auto back = client.Receive(5s);
      ASSERT_TRUE(back) << payload;
      EXPECT_EQ(back->data, payload);
    }
    EXPECT_EQ(NewConnectionPort(1, 200ms), -1);  // the relay opened no second connection
    relay_.reset();
    peer_.reset();
  }
}

// A burst of answers to one client waits in its upstream-facing socket
// while the relay does not read (here: stopped), and what the kernel drops
// there is counted on /metrics.
TEST_F(RelayE2eTest, BurstsOfAnswersAreKeptOrCountedAsDropped) {
  UdpSocket server;
  StartPeer("127.0.0.1", "127.0.0.1:" + std::to_string(server.port()));
  Definition d = InFrontOfPeer(testing::FreeUdpPort());
  const uint16_t api_port = testing::FreeTcpPort();
  UdpSocket client;
  LargeReceiveBuffer(client.fd(), 4 << 20);
  const Session session = StartWithSession(d, api_port, client, server);
  ASSERT_NE(session.server_side, 0);
  ASSERT_GT(session.relay_port, 0);
  const uint16_t session_port = session.server_side;
  const int relay_port = session.relay_port;

  // Answers of 2 KB, numbered, sent while the relay is stopped; returns
  // how many reached the client once it runs again.
  auto burst = [&](int count) {
    EXPECT_TRUE(StopAll(*relay_));
    for (int i = 0; i < count; ++i) {
      std::string answer = std::to_string(i) + ":";
      answer.resize(2048, 'a');
      server.SendTo(answer, "127.0.0.1", session_port);
    }
    EXPECT_TRUE(SettledQueue(relay_port));
    relay_->Signal(SIGCONT);
    int received = 0;
    while (auto got = client.Receive(1s)) {
      EXPECT_EQ(got->data.size(), 2048u);
      ++received;
    }
    return received;
  };

  EXPECT_EQ(burst(128), 128);  // none lost
  const auto before = SocketQueue(relay_port);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->drops, 0u);

  const int received = burst(600);
  EXPECT_LT(received, 600);
  // The drop total reaches the relay with the next answer on that socket.
  server.SendTo("after", "127.0.0.1", session_port);
  auto after = client.Receive(5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "after");
  const auto dropped = SocketQueue(relay_port);
  ASSERT_TRUE(dropped);
  EXPECT_GT(dropped->drops, before->drops);
  EXPECT_LE(dropped->drops - before->drops, static_cast<uint64_t>(600 - received));
  EXPECT_EQ(ProxyCounter(api_port, d.bindPort, "answer_kernel_drops"),
            static_cast<int64_t>(dropped->drops));
  EXPECT_EQ(ProxyCounter(api_port, d.bindPort, "client_kernel_drops"), 0);
}

// With maxQueueDelay, datagrams that waited longer than that between their
// arrival and the relay's turn are dropped and counted, both ways; without
// it every one is relayed, however late. A relay that is stopped makes
// them wait.
TEST_F(RelayE2eTest, QueueDelayBoundDropsWhatWaitedTooLongBothWays) {
  constexpr int kCount = 5;
  for (const int bound : {-1, 300}) {
    SCOPED_TRACE(bound);
    UdpSocket server;
    StartPeer("127.0.0.1", "127.0.0.1:" + std::to_string(server.port()));
    Definition d = InFrontOfPeer(testing::FreeUdpPort());
    d.maxQueueDelay = bound;
    const uint16_t api_port = testing::FreeTcpPort();
    UdpSocket client;
    const Session session = StartWithSession(d, api_port, client, server);
    ASSERT_NE(session.server_side, 0);
    ASSERT_GT(session.relay_port, 0);
    const uint16_t session_port = session.server_side;
    const int relay_port = session.relay_port;

    ASSERT_TRUE(StopAll(*relay_));
    for (int i = 0; i < kCount; ++i) {
      client.SendTo("up" + std::to_string(i), "127.0.0.1", static_cast<uint16_t>(d.bindPort));
      server.SendTo("down" + std::to_string(i), "127.0.0.1", session_port);
    }
    EXPECT_TRUE(SettledQueue(d.bindPort));
    EXPECT_TRUE(SettledQueue(relay_port));
    std::this_thread::sleep_for(1s);  // well past the bound
    relay_->Signal(SIGCONT);

    int up = 0, down = 0;
    while (server.Receive(1s)) ++up;
    while (client.Receive(200ms)) ++down;
    const int expected = bound < 0 ? kCount : 0;
    EXPECT_EQ(up, expected);
    EXPECT_EQ(down, expected);
    EXPECT_EQ(ProxyCounter(api_port, d.bindPort, "client_datagrams_expired"), kCount - expected);
    EXPECT_EQ(ProxyCounter(api_port, d.bindPort, "answers_expired"), kCount - expected);
    // The gauges show the wait of the last batch: the whole stop.
    for (const char* gauge : {"client_queue_wait_seconds", "answer_queue_wait_seconds"}) {
      const double waited = ProxyGauge(api_port, d.bindPort, gauge);
      if (bound < 0) {
        EXPECT_EQ(waited, 0) << gauge;
      } else {
        EXPECT_GE(waited, 1.0) << gauge;
        EXPECT_LT(waited, 60.0) << gauge;
      }
    }

    // What arrives now is relayed: the bound removes waiting, not traffic.
    ASSERT_TRUE(client.SendTo("fresh", "127.0.0.1", static_cast<uint16_t>(d.bindPort)));
    auto fresh = server.Receive(5s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->data, "fresh");
    server.SendTo("fresh answer", "127.0.0.1", session_port);
    auto answer = client.Receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "fresh answer");
    relay_.reset();
    peer_.reset();
  }
}

}  // namespace
}  // namespace zelvar::proxy
