// One proxy served by several loops: every client stays on the loop its
// source address is spread to, keeps one upstream source port and gets its
// own answers from the bind port; the limits, the re-resolution and the
// counters hold for the proxy as a whole; a socket that joins the port
// gets nothing; closing frees the port at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/clock.h"
#include "net/sockets.h"
#include "net/source_spread.h"
#include "proxy/relay_fixture.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using testing::UdpSocket;

constexpr int64_t kLoops = 4;

net::UdpAddress Addr(const std::string& hostport) {
  net::UdpAddress a;
  EXPECT_TRUE(net::UdpAddress::Resolve(hostport, &a).ok()) << hostport;
  return a;
}

// The part (of `parts`) that serves source address `ip`.
size_t PartOf(const std::string& ip, size_t parts) {
  return net::SpreadIndex(Addr(ip + ":1"), static_cast<uint32_t>(parts));
}

// Loopback addresses 127.0.0.2 on, the first `count` whose part passes `want`.
template <typename F>
std::vector<std::string> Sources(size_t count, F want) {
  std::vector<std::string> out;
  for (int i = 2; i < 255 && out.size() < count; ++i) {
    const std::string ip = "127.0.0." + std::to_string(i);
    if (want(ip)) out.push_back(ip);
  }
  return out;
}

class MultiLoopTest : public RelayFixture {
 protected:
  std::unique_ptr<Proxy> StartSpread(ProxyOptions o = {}) {
    o.loops = kLoops;
    auto proxy = StartProxy(o);
    if (proxy && proxy->parts() < 2) {
      proxy->Close();
      return nullptr;
    }
    return proxy;
  }

  // A counter of each part, in part order.
  static std::vector<uint64_t> PerPart(const Proxy& p, const char* name) {
    const size_t at = metrics::StatIndex(name);
    const int64_t now = net::MonotonicNanos();
    std::vector<uint64_t> out{p.Stats()->Read(now)[at]};
    for (const auto& part : p.PartStats()) out.push_back(part->Read(now)[at]);
    return out;
  }
  static uint64_t Whole(const Proxy& p, const char* name) {
    return metrics::ReadSample({0, "", p.Stats(), p.PartStats()},
                               net::MonotonicNanos())[metrics::StatIndex(name)];
  }

  // A client that sent, got an answer and sent again: confirmed.
  void Confirm(UdpSocket& client) {
    const uint16_t port = Relay(client, "hello");
    ASSERT_NE(port, 0);
    UpstreamAnswer(port, "welcome");
    ASSERT_TRUE(client.Receive(3s));
    ASSERT_EQ(Relay(client, "again"), port);
  }
};

#define START_SPREAD(proxy, ...)                                        \
  auto proxy = StartSpread(__VA_ARGS__);                                \
  if (!proxy) GTEST_SKIP() << "the loop pool has a single loop here"

TEST_F(MultiLoopTest, EachClientKeepsItsLoopItsUpstreamPortAndItsAnswers) {
  START_SPREAD(proxy);
  const size_t parts = proxy->parts();
  // Eight addresses, three ports each.
  const std::vector<std::string> ips = Sources(8, [](const std::string&) { return true; });
  std::vector<std::unique_ptr<UdpSocket>> clients;
  std::vector<std::string> names;
  for (const std::string& ip : ips) {
    for (int k = 0; k < 3; ++k) {
      clients.push_back(std::make_unique<UdpSocket>(ip));
      names.push_back(ip + ":" + std::to_string(clients.back()->port()));
    }
  }
  constexpr int kRounds = 5;
  std::vector<uint64_t> wantPerPart(parts, 0);
  std::map<std::string, std::set<uint16_t>> upstreamPorts;  // by client
  for (int round = 0; round < kRounds; ++round) {
    for (size_t c = 0; c < clients.size(); ++c) {
      ASSERT_TRUE(clients[c]->SendTo(names[c] + "#" + std::to_string(round), "127.0.0.1",
                                     bind_port_));
      ++wantPerPart[PartOf(ips[c / 3], parts)];
    }
    for (size_t c = 0; c < clients.size(); ++c) {
      auto up = UpstreamReceive(3s);
      ASSERT_TRUE(up) << "round " << round;
      const std::string client = up->payload.substr(0, up->payload.find('#'));
      upstreamPorts[client].insert(up->from_port);
      UpstreamAnswer(up->from_port, "to " + up->payload);
    }
  }
  std::set<uint16_t> allPorts;
  for (size_t c = 0; c < clients.size(); ++c) {
    SCOPED_TRACE(names[c]);
    ASSERT_EQ(upstreamPorts[names[c]].size(), 1u);  // one source port for the session
    allPorts.insert(*upstreamPorts[names[c]].begin());
    std::set<std::string> answers;
    for (int round = 0; round < kRounds; ++round) {
      auto got = clients[c]->Receive(3s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->from_ip, "127.0.0.1");
      EXPECT_EQ(got->from_port, bind_port_);
      answers.insert(got->data);
    }
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(answers.count("to " + names[c] + "#" + std::to_string(round)), 1u);
    }
    EXPECT_FALSE(clients[c]->Receive(20ms));
  }
  EXPECT_EQ(allPorts.size(), clients.size());  // one session per client
  // Each source address was read on the part the spread gives it.
  EXPECT_EQ(PerPart(*proxy, "client_datagrams_received"), wantPerPart);
  EXPECT_EQ(Whole(*proxy, "client_connections"), clients.size());
  EXPECT_EQ(Whole(*proxy, "connections_opened"), clients.size());
  EXPECT_EQ(proxy->ClientSessions(), static_cast<int64_t>(clients.size()));
  proxy->Close();
}

// maxClients counts the sessions of every part: a newcomer at the cap
// makes room on another part when its own has no unconfirmed session, and
// is refused when no part has one.
TEST_F(MultiLoopTest, MaxClientsHoldsForTheProxyAcrossItsLoops) {
  START_SPREAD(proxy, {.limits = {.maxClients = 2}});
  const size_t parts = proxy->parts();
  const std::string a = Sources(1, [&](const std::string& ip) { return PartOf(ip, parts) == 0; })[0];
  const std::string b = Sources(1, [&](const std::string& ip) { return PartOf(ip, parts) == 1; })[0];
  UdpSocket confirmedA(a), unconfirmedB(b), newcomerA(a);
  Confirm(confirmedA);
  ASSERT_NE(Relay(unconfirmedB, "b"), 0);
  // Part 0 is at the cap with nothing unconfirmed: part 1's session goes.
  ASSERT_NE(Relay(newcomerA, "n"), 0);
  auto evicted = WaitForLog("client evicted");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->Str("client"), b + ":" + std::to_string(unconfirmedB.port()));
  EXPECT_EQ(evicted->Str("reason"), "cap");
  EXPECT_EQ(PerPart(*proxy, "sessions_evicted")[1], 1u);
  EXPECT_EQ(Whole(*proxy, "client_connections"), 2u);

  // Both sessions confirmed, on part 0: a newcomer on part 1 finds no room.
  Confirm(newcomerA);
  UdpSocket late(b);
  late.SendTo("late", "127.0.0.1", bind_port_);
  auto refused = WaitForLog("client refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Str("reason"), "cap");
  EXPECT_EQ(Whole(*proxy, "sessions_refused_cap"), 1u);
  EXPECT_EQ(Whole(*proxy, "client_connections"), 2u);
  EXPECT_EQ(proxy->ClientSessions(), 2);
  EXPECT_FALSE(UpstreamReceive(100ms));
  proxy->Close();
}

// The per-source limits see every session of a source: the spread keeps a
// source address on one part, whichever port it sends from.
TEST_F(MultiLoopTest, PerSourceLimitsHoldAcrossTheSourcesPorts) {
  START_SPREAD(proxy, {.limits = {.maxClientsPerSource = 2}});
  const size_t parts = proxy->parts();
  for (size_t k = 0; k < 2; ++k) {
    const std::string ip =
        Sources(1, [&](const std::string& s) { return PartOf(s, parts) == k; })[0];
    SCOPED_TRACE(ip);
    UdpSocket first(ip), second(ip), third(ip);
    ASSERT_NE(Relay(first, "1"), 0);
    ASSERT_NE(Relay(second, "2"), 0);
    third.SendTo("3", "127.0.0.1", bind_port_);
    EXPECT_FALSE(UpstreamReceive(100ms));
    EXPECT_EQ(Whole(*proxy, "sessions_refused_per_source"), k + 1);
  }
  EXPECT_EQ(Whole(*proxy, "client_connections"), 4u);
  proxy->Close();
}

// A new address of the upstream reaches every part: the clients of each
// keep their sessions and their datagrams go to the new address.
TEST_F(MultiLoopTest, ANewUpstreamAddressReachesEveryLoop) {
  lookup_.Add("moving.test", "127.0.0.1");
  START_SPREAD(proxy, {.resolveTtlMs = 20, .upstreamAddress = "moving.test"});
  const size_t parts = proxy->parts();
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (size_t k = 0; k < parts; ++k) {
    const auto ip = Sources(1, [&](const std::string& s) { return PartOf(s, parts) == k; });
    ASSERT_EQ(ip.size(), 1u);
    clients.push_back(std::make_unique<UdpSocket>(ip[0]));
  }
  std::vector<uint16_t> ports;
  for (auto& c : clients) {
    ports.push_back(Relay(*c, "before"));
    ASSERT_NE(ports.back(), 0);
  }
  UdpSocket moved("127.0.0.2", upstream_.port());
  lookup_.Add("moving.test", "127.0.0.2");
  ASSERT_TRUE(WaitForLog("upstream addr changed"));
  for (size_t k = 0; k < clients.size(); ++k) {
    SCOPED_TRACE("part " + std::to_string(k));
    // The part takes the address on its own loop, a moment later.
    std::optional<testing::Datagram> got;
    for (int tries = 0; tries < 50 && !got; ++tries) {
      clients[k]->SendTo("after", "127.0.0.1", bind_port_);
      got = moved.Receive(100ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from_port, ports[k]);
  }
  EXPECT_EQ(Whole(*proxy, "upstream_changes"), 1u);
  EXPECT_EQ(CountLog("upstream addr changed"), 1);
  proxy->Close();
}

// A socket of the same user that joins the port's group takes nothing.
TEST_F(MultiLoopTest, ASocketThatJoinsThePortGetsNothing) {
  START_SPREAD(proxy);
  const int foreign = net::OpenUdp(AF_INET);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(net::JoinReuseGroup(foreign), 0);
  ASSERT_EQ(net::BindTo(foreign, Addr("127.0.0.1:" + std::to_string(bind_port_)), AF_INET), 0)
      << "the port's group should take a socket of the same user";
  const std::vector<std::string> ips = Sources(16, [](const std::string&) { return true; });
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (const std::string& ip : ips) {
    clients.push_back(std::make_unique<UdpSocket>(ip));
    clients.back()->SendTo("x", "127.0.0.1", bind_port_);
  }
  for (size_t i = 0; i < ips.size(); ++i) ASSERT_TRUE(UpstreamReceive(3s)) << i;
  char buf[16];
  EXPECT_LT(::recv(foreign, buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(foreign);
  proxy->Close();
}

// A port held by another program's reuse group, of the same user, is
// refused as a plain bind refuses it: the proxy neither joins that group
// nor listens.
TEST_F(MultiLoopTest, APortHeldByAnotherGroupIsRefusedOnEveryLoopCount) {
  int refusals = 0;
  for (const int64_t loops : {int64_t{0}, kLoops}) {
    SCOPED_TRACE(loops);
    const uint16_t port = testing::FreeUdpPort();
    const int holder = net::OpenUdp(AF_INET);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(net::JoinReuseGroup(holder), 0);
    ASSERT_EQ(net::BindTo(holder, Addr("127.0.0.1:" + std::to_string(port)), AF_INET), 0);
    auto proxy = StartProxy({.bindPort = port, .loops = loops});
    ++refusals;
    EXPECT_EQ(CountLog("error listening on bind port"), refusals);
    auto line = WaitForLog("error listening on bind port");
    ASSERT_TRUE(line);
    EXPECT_NE(line->Str("error").find("address already in use"), std::string::npos)
        << line->Str("error");
    EXPECT_FALSE(proxy->Listening());
    EXPECT_EQ(CountLog("UDP Proxy started!"), 0);
    proxy->Close();
    ::close(holder);
    EXPECT_TRUE(testing::UdpPortBindable(port)) << "nothing of the proxy is left on the port";
  }
}

// Closing a proxy on several loops closes every listening socket: the port
// can be bound again at once, and a proxy on it serves again.
TEST_F(MultiLoopTest, ClosingFreesThePortOfEveryLoop) {
  START_SPREAD(proxy);
  UdpSocket client("127.0.0.3");
  ASSERT_NE(Relay(client, "one"), 0);
  proxy->Close();
  EXPECT_TRUE(testing::UdpPortBindable(bind_port_));
  auto again = StartProxy({.bindPort = bind_port_, .loops = kLoops});
  ASSERT_TRUE(again->Listening());
  EXPECT_NE(Relay(client, "two"), 0);
  again->Close();
  EXPECT_TRUE(testing::UdpPortBindable(bind_port_));
}

}  // namespace
}  // namespace zelvar::proxy
