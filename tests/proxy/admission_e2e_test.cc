// End-to-end: a flood of one-datagram sources against the real zelvar
// binary, held to 256 descriptors, in front of the real zelvar-peer.
// Newcomers must be served during and after the flood, and established
// clients must keep relaying. Sources are distinct 127.x.y.z addresses;
// everything stays on loopback and every loop is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

// One datagram from 127.20.(i / 250).(i % 250 + 1), a source that never
// sends again.
void SendSpoofedLike(int i, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (20u << 16) | (static_cast<uint32_t>(i / 250) << 8) |
                               static_cast<uint32_t>(i % 250 + 1));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const char payload[] = "flood";
  ::sendto(fd, payload, sizeof payload - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// A round trip through the relay; a datagram lost on the way is sent again
// (at most three times), so only a client that is not served fails.
bool RoundTrip(UdpSocket& client, const std::string& payload, uint16_t port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    client.SendTo(payload, "127.0.0.1", port);
    auto got = client.Receive(2s);
    if (got && got->data == payload) return true;
  }
  return false;
}

TEST(AdmissionE2eTest, AFloodUnderALowDescriptorLimitLocksNobodyOut) {
  Process peer({testing::PeerBinary(), "--aesKey", kKey, "--aesIV", kIv, "--crcKey", kCrcKey,
                "--crcMagic", kMagic, "--udprandkey", kRand, "--port",
                std::to_string(testing::FreeUdpPort())});
  auto listening = peer.WaitForLineContaining("listening on", 10s);
  ASSERT_TRUE(listening);
  const int peerPort = std::stoi(listening->substr(listening->rfind(':') + 1));
  const uint16_t bindPort = testing::FreeUdpPort();
  const std::string doc =
      "{\"proxyConfigs\":[{\"bindPort\":" + std::to_string(bindPort) +
      ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":" + std::to_string(peerPort) +
      ",\"name\":\"flood\",\"clientTimeout\":30000,\"aesKey\":\"" + kKey + "\",\"aesIV\":\"" + kIv +
      "\",\"crcKey\":\"" + kCrcKey + "\",\"crcMagic\":\"" + kMagic + "\",\"udprandkey\":\"" +
      kRand + "\"}]}";
  testing::TempDir dir;
  const std::string watch = dir.Write("watch.env", "roomId=flood\n");
  // The relay alone runs under the low limit; `exec` keeps its process id.
  Process relay({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"", testing::ZelvarBinary(),
                 "start", "-b", "127.0.0.1", "-C", doc, "-w", watch});
  ASSERT_TRUE(relay.WaitForLineContaining("UDP Proxy started!", 10s));

  // Established players: answered, then sent again, so confirmed.
  constexpr int kPlayers = 4;
  std::vector<std::unique_ptr<UdpSocket>> players;
  for (int i = 0; i < kPlayers; ++i) {
    players.push_back(std::make_unique<UdpSocket>());
    ASSERT_TRUE(RoundTrip(*players[i], "join " + std::to_string(i), bindPort));
    ASSERT_TRUE(RoundTrip(*players[i], "ready " + std::to_string(i), bindPort));
  }

  // The flood: more sources than the relay has descriptors, with a
  // newcomer and a word from every player after each hundred.
  constexpr int kFlood = 700;
  int newcomers = 0;
  std::vector<std::unique_ptr<UdpSocket>> joined;
  for (int i = 0; i < kFlood; ++i) {
    SendSpoofedLike(i, bindPort);
    if (i % 100 != 99) continue;
    joined.push_back(std::make_unique<UdpSocket>());
    EXPECT_TRUE(RoundTrip(*joined.back(), "newcomer " + std::to_string(i), bindPort))
        << "newcomer during the flood, after " << i + 1 << " sources";
    ++newcomers;
    for (int p = 0; p < kPlayers; ++p) {
      EXPECT_TRUE(RoundTrip(*players[p], "tick " + std::to_string(i), bindPort))
          << "player " << p << " after " << i + 1 << " sources";
    }
  }
  ASSERT_EQ(newcomers, kFlood / 100);
  // Right after the flood.
  for (int i = 0; i < 3; ++i) {
    UdpSocket late;
    EXPECT_TRUE(RoundTrip(late, "after " + std::to_string(i), bindPort)) << "newcomer after";
  }
  EXPECT_TRUE(relay.Running());
  EXPECT_NE(relay.Stdout().find("\"msg\":\"client evicted\""), std::string::npos);
}

}  // namespace
}  // namespace zelvar::proxy
