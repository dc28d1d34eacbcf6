// Sessions under pressure, in-process: the confirmation rule, which session
// makes room for a newcomer (the oldest unconfirmed one, of this proxy and
// then of others, never a confirmed one), refusals, and sockets that could
// not be set up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/clock.h"
#include "net/source_spread.h"
#include "proxy/loop_stall.h"
#include "proxy/relay_fixture.h"
#include "support/sanitized.h"
#include "support/eventually.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using testing::UdpSocket;

uint64_t Stat(const Proxy& p, const char* name) {
  return p.Stats()->Read(net::MonotonicNanos())[metrics::StatIndex(name)];
}

class AdmissionRelayTest : public RelayFixture {
 protected:
  // A client that sent, got an answer and sent again: confirmed.
  void Confirm(UdpSocket& client, uint16_t bindPort = 0) {
    const uint16_t port = Relay(client, "hello", bindPort);
    ASSERT_NE(port, 0);
    UpstreamAnswer(port, "welcome");
    ASSERT_TRUE(client.Receive(3s));
    ASSERT_EQ(Relay(client, "again", bindPort), port);
  }

  // The "client" field of every "client evicted" line, in order.
  std::vector<std::string> Evicted() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      testing::LogLine line(l);
      if (line.msg() == "client evicted") out.push_back(line.Str("client"));
    }
    return out;
  }

  static std::string Name(const UdpSocket& s) { return "127.0.0.1:" + std::to_string(s.port()); }
};

TEST_F(AdmissionRelayTest, OnlyASecondDatagramAfterAnAnswerConfirms) {
  auto proxy = StartProxy({.limits = {.maxClients = 10}});
  UdpSocket a, b, c;
  ASSERT_NE(Relay(a, "a1"), 0);
  EXPECT_EQ(Stat(*proxy, "sessions_unconfirmed"), 1u);
  // Sending again without an answer proves nothing.
  ASSERT_NE(Relay(a, "a2"), 0);
  EXPECT_EQ(Stat(*proxy, "sessions_unconfirmed"), 1u);
  // An answer alone proves nothing either: a spoofed source never sends again.
  const uint16_t bPort = Relay(b, "b1");
  ASSERT_NE(bPort, 0);
  UpstreamAnswer(bPort, "to b");
  ASSERT_TRUE(b.Receive(3s));
  EXPECT_EQ(Stat(*proxy, "sessions_confirmed"), 0u);
  EXPECT_EQ(Stat(*proxy, "sessions_unconfirmed"), 2u);
  // Sending after the answer confirms.
  ASSERT_EQ(Relay(b, "b2"), bPort);
  EXPECT_EQ(Stat(*proxy, "sessions_confirmed"), 1u);
  EXPECT_EQ(Stat(*proxy, "sessions_unconfirmed"), 1u);
  Confirm(c);
  EXPECT_EQ(Stat(*proxy, "sessions_confirmed"), 2u);
  proxy->Close();
}

// At the proxy's cap the oldest unconfirmed session makes room; confirmed
// sessions keep relaying; with none unconfirmed the newcomer is refused.
TEST_F(AdmissionRelayTest, AtTheCapTheOldestUnconfirmedMakesRoom) {
  auto proxy = StartProxy({.limits = {.maxClients = 3}});
  UdpSocket confirmed, old1, old2, new1, new2;
  Confirm(confirmed);
  ASSERT_NE(Relay(old1, "o1"), 0);
  ASSERT_NE(Relay(old2, "o2"), 0);
  ASSERT_NE(Relay(new1, "n1"), 0);  // closes old1
  ASSERT_NE(Relay(new2, "n2"), 0);  // closes old2
  EXPECT_EQ(Evicted(), (std::vector<std::string>{Name(old1), Name(old2)}));
  EXPECT_EQ(Stat(*proxy, "sessions_evicted"), 2u);
  EXPECT_EQ(Stat(*proxy, "client_connections"), 3u);
  ASSERT_NE(Relay(confirmed, "still here"), 0);

  // Everyone confirmed: the next newcomer is refused, nobody is closed.
  Confirm(new1);
  Confirm(new2);
  UdpSocket late;
  late.SendTo("late", "127.0.0.1", bind_port_);
  auto refused = WaitForLog("client refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Str("reason"), "cap");
  EXPECT_EQ(refused->Str("client"), Name(late));
  EXPECT_EQ(Stat(*proxy, "sessions_refused_cap"), 1u);
  EXPECT_EQ(Stat(*proxy, "sessions_evicted"), 2u);
  EXPECT_FALSE(UpstreamReceive(100ms));
  proxy->Close();
}

// The newcomer takes over the evicted session's socket (its source port
// towards the upstream), but nothing that was still queued there for the
// evicted client.
TEST_F(AdmissionRelayTest, ANewcomerTakesOverTheEvictedSocketButNotItsAnswers) {
  auto proxy = StartProxy({.limits = {.maxClients = 1}});
  UdpSocket old, newcomer;
  const uint16_t port = Relay(old, "o1");
  ASSERT_NE(port, 0);
  {
    // The newcomer's datagram is read before the late answer to the old
    // client, which then still waits in the socket taken over.
    LoopStall stall;
    newcomer.SendTo("n1", "127.0.0.1", bind_port_);
    UpstreamAnswer(port, "meant for old");
  }
  auto up = UpstreamReceive(3s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "n1");
  EXPECT_EQ(up->from_port, port);
  EXPECT_EQ(Evicted(), (std::vector<std::string>{Name(old)}));
  UpstreamAnswer(port, "for newcomer");
  auto answer = newcomer.Receive(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, "for newcomer");
  EXPECT_EQ(Stat(*proxy, "client_connections"), 1u);
  EXPECT_EQ(Stat(*proxy, "connections_opened"), 2u);
  proxy->Close();
}

TEST_F(AdmissionRelayTest, RefusedAndDeniedDatagramsAreCounted) {
  AdmissionLimits limits;
  Status st = ReadAdmissionLimits(
      [] {
        ProxyInstance d;
        d.MaxClientsPerSource = 1;
        d.DenySources = TextList{"127.0.0.2"};
        return d;
      }(),
      &limits);
  ASSERT_TRUE(st.ok());
  auto proxy = StartProxy({.limits = limits});
  UdpSocket first, second, denied("127.0.0.2");
  ASSERT_NE(Relay(first, "one"), 0);
  second.SendTo("two", "127.0.0.1", bind_port_);
  denied.SendTo("three", "127.0.0.1", bind_port_);
  denied.SendTo("four", "127.0.0.1", bind_port_);
  ASSERT_TRUE(testing::Eventually([&] { return Stat(*proxy, "datagrams_dropped_denied") == 2; }));
  EXPECT_EQ(Stat(*proxy, "sessions_refused_denied"), 2u);
  EXPECT_EQ(Stat(*proxy, "sessions_refused_per_source"), 1u);
  EXPECT_EQ(Stat(*proxy, "connections_opened"), 1u);
  EXPECT_FALSE(UpstreamReceive(100ms));
  proxy->Close();
}

TEST_F(AdmissionRelayTest, AClientOverItsRateLosesOnlyTheExcess) {
  auto proxy = StartProxy({.limits = {.clientRate = 1}});  // a burst of 4
  UdpSocket client;
  for (int i = 0; i < 10; ++i) client.SendTo("d" + std::to_string(i), "127.0.0.1", bind_port_);
  ASSERT_TRUE(testing::Eventually([&] { return Stat(*proxy, "client_datagrams_received") == 10; }));
  EXPECT_EQ(Stat(*proxy, "datagrams_dropped_client_rate"), 6u);
  for (int i = 0; i < 4; ++i) {
    auto up = UpstreamReceive(3s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->payload, "d" + std::to_string(i));
  }
  EXPECT_FALSE(UpstreamReceive(100ms));
  proxy->Close();
}

// Leaves the process `spare` descriptors below a lowered limit, by filling
// the rest with copies of one descriptor; undone on destruction.
using zelvar::testing::kSanitized;

class DescriptorShortage {
 public:
  explicit DescriptorShortage(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe + 64);
    setrlimit(RLIMIT_NOFILE, &low);
    fds_.push_back(probe);
    while (true) {
      int fd = ::fcntl(probe, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~DescriptorShortage() {
    for (int fd : fds_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Out of descriptors, a proxy without unconfirmed sessions has the oldest
// unconfirmed session of another proxy closed (on that proxy's own loop)
// and its newcomer takes the descriptor; confirmed sessions stay.
TEST_F(AdmissionRelayTest, ADescriptorShortageTakesTheOldestUnconfirmedOfAnyProxy) {
  if (kSanitized) {
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot run with";
  }
  ::setenv("ZELVAR_LOOPS", "2", 0);  // the proxies on two loops, if the pool is new
  EvictionBoard board;
  auto first = StartProxy({.board = &board});
  const uint16_t firstPort = bind_port_;
  auto second = StartProxy({.board = &board});
  const uint16_t secondPort = bind_port_;
  UdpSocket player, spoofed1, spoofed2, newcomer, another;
  Confirm(player, firstPort);
  ASSERT_NE(Relay(spoofed1, "s1", secondPort), 0);
  ASSERT_NE(Relay(spoofed2, "s2", secondPort), 0);
  {
    DescriptorShortage shortage(0);
    ASSERT_NE(Relay(newcomer, "newcomer", firstPort), 0);
    ASSERT_TRUE(WaitForLog("client evicted"));
    EXPECT_EQ(Evicted(), std::vector<std::string>{Name(spoofed1)});
    EXPECT_EQ(Stat(*second, "sessions_evicted"), 1u);
    // The newcomer is unconfirmed and the first proxy's own: it goes next.
    ASSERT_NE(Relay(another, "another", firstPort), 0);
    EXPECT_EQ(Evicted(), (std::vector<std::string>{Name(spoofed1), Name(newcomer)}));
    ASSERT_NE(Relay(player, "player", firstPort), 0);
  }
  EXPECT_EQ(Stat(*first, "sessions_refused_no_descriptor"), 0u);
  EXPECT_EQ(Stat(*first, "sessions_confirmed"), 1u);
  first->Close();
  second->Close();
}

// A proxy on several loops makes room on its own other loops first, even
// when another proxy's unconfirmed session is older.
TEST_F(AdmissionRelayTest, ADescriptorShortageTakesRoomOnTheProxysOtherLoopsFirst) {
  if (kSanitized) {
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot run with";
  }
  EvictionBoard board;
  auto other = StartProxy({.board = &board});
  UdpSocket olderElsewhere;
  ASSERT_NE(Relay(olderElsewhere, "o", bind_port_), 0);
  auto spread = StartProxy({.board = &board, .loops = 4});
  if (spread->parts() < 2) GTEST_SKIP() << "the loop pool has a single loop here";
  // A source on the first part and one on another.
  auto onPart = [&](size_t part) {
    for (int i = 2;; ++i) {
      const std::string ip = "127.0.0." + std::to_string(i);
      net::UdpAddress a;
      EXPECT_TRUE(net::UdpAddress::Resolve(ip + ":1", &a).ok());
      if (net::SpreadIndex(a, static_cast<uint32_t>(spread->parts())) == part) return ip;
    }
  };
  const std::string here = onPart(0), there = onPart(1);
  UdpSocket player(here), sibling(there), newcomer(here);
  Confirm(player, bind_port_);
  ASSERT_NE(Relay(sibling, "s", bind_port_), 0);
  {
    DescriptorShortage shortage(0);
    ASSERT_NE(Relay(newcomer, "newcomer", bind_port_), 0);
    ASSERT_TRUE(WaitForLog("client evicted"));
    EXPECT_EQ(Evicted(), std::vector<std::string>{there + ":" + std::to_string(sibling.port())});
  }
  EXPECT_EQ(Stat(*other, "sessions_evicted"), 0u);
  spread->Close();
  other->Close();
}

TEST_F(AdmissionRelayTest, AShortageWithNothingUnconfirmedRefuses) {
  if (kSanitized) {
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot run with";
  }
  EvictionBoard board;
  auto proxy = StartProxy({.board = &board});
  UdpSocket player, newcomer;
  Confirm(player);
  {
    DescriptorShortage shortage(0);
    newcomer.SendTo("x", "127.0.0.1", bind_port_);
    auto failed = WaitForLog("upd proxy failed to dial");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->Str("error").find("socket: too many open files"), std::string::npos)
        << failed->Str("error");
    EXPECT_EQ(Stat(*proxy, "sessions_refused_no_descriptor"), 1u);
    ASSERT_NE(Relay(player, "player"), 0);
  }
  // With room again the newcomer's next datagram gets a session.
  ASSERT_NE(Relay(newcomer, "y"), 0);
  proxy->Close();
}

// A socket that cannot be associated with the upstream is no session: it
// would swallow the client's datagrams for good.
TEST_F(AdmissionRelayTest, AFailedConnectLeavesNoSession) {
  // Loopback's broadcast address: connect refuses it (no SO_BROADCAST),
  // every time, and nothing is ever sent.
  auto proxy = StartProxy({.upstreamAddress = "127.255.255.255"});
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  UdpSocket client;
  client.SendTo("x", "127.0.0.1", bind_port_);
  client.SendTo("y", "127.0.0.1", bind_port_);
  ASSERT_TRUE(testing::Eventually([&] { return Stat(*proxy, "dial_failures") == 2; }));
  auto failed = WaitForLog("upd proxy failed to dial");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->Str("error").find("connect: permission denied"), std::string::npos)
      << failed->Str("error");
  EXPECT_EQ(Stat(*proxy, "client_connections"), 0u);
  EXPECT_EQ(Stat(*proxy, "connections_opened"), 0u);
  proxy->Close();
}

}  // namespace
}  // namespace zelvar::proxy
