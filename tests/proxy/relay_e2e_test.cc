// End-to-end tests of the relay: the real zelvar binary in front of the real
// zelvar-peer, driven over loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::UdpSocket;

constexpr char kKey[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr char kIv[] = "ZmVkY2JhOTg3NjU0MzIxMA==";
constexpr char kCrcKey[] = "Y3JjLWtleQ==";
constexpr char kMagic[] = "C63wDQ==";
constexpr char kRand[] = "cmFuZA==";

struct Definition {
  int bindPort = 0;
  int upstreamPort = 0;
  std::string upstreamAddress = "127.0.0.1";
  int clientTimeout = 60000;
  int heartbeat = 0;
  std::string aesKey = kKey;

  std::string Json() const {
    return "{\"bindPort\":" + std::to_string(bindPort) + ",\"upstreamAddress\":\"" +
           upstreamAddress + "\",\"upstreamPort\":" + std::to_string(upstreamPort) +
           ",\"name\":\"e2e\",\"clientTimeout\":" + std::to_string(clientTimeout) +
           ",\"vexloHeartbeatInterval\":" + std::to_string(heartbeat) + ",\"aesKey\":\"" +
           aesKey + "\",\"aesIV\":\"" + kIv + "\",\"crcKey\":\"" + kCrcKey +
           "\",\"crcMagic\":\"" + kMagic + "\",\"udprandkey\":\"" + kRand + "\"}";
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

class RelayE2eTest : public ::testing::Test {
 protected:
  void StartPeer() {
    peer_ = std::make_unique<Process>(std::vector<std::string>{
        testing::PeerBinary(), "--aesKey", kKey, "--aesIV", kIv, "--crcKey", kCrcKey,
        "--crcMagic", kMagic, "--udprandkey", kRand, "--port", "0"});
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

  // Starts zelvar on the given definitions at debug level.
  void StartRelay(const std::vector<Definition>& defs) {
    std::string doc = "{\"proxyConfigs\":[";
    for (size_t i = 0; i < defs.size(); ++i) doc += (i ? "," : "") + defs[i].Json();
    doc += "]}";
    std::string watch = dir_.Write("watch.env", "roomId=e2e\n");
    relay_ = std::make_unique<Process>(std::vector<std::string>{
        testing::ZelvarBinary(), "start", "-d", "-b", "127.0.0.1", "-C", doc, "-w", watch});
  }

  // The local port of the upstream-facing socket opened for the n-th new
  // client connection (from the relay's debug line).
  int NewConnectionPort(size_t n, std::chrono::milliseconds wait = 5s) {
    const std::string prefix = "new client connection: 127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<int> ports;
      for (const auto& l : relay_->StdoutLines()) {
        size_t at = l.find(prefix);
        if (at != std::string::npos) ports.push_back(NumberAt(l, at + prefix.size()));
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
  std::set<int> ports;
  for (int i = 0; i < kClients; ++i) ports.insert(NewConnectionPort(static_cast<size_t>(i)));
  EXPECT_EQ(ports.size(), static_cast<size_t>(kClients));  // one upstream port per client
  EXPECT_EQ(NewConnectionPort(kClients, 200ms), -1);        // and no more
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
  StartRelay({d});
  ASSERT_TRUE(relay_->WaitForLineContaining("Launch Heartbeat Thread", 10s));
  std::this_thread::sleep_for(800ms);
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

}  // namespace
}  // namespace zelvar::proxy
