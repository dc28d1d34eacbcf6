#include "proxy/proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "net/sockets.h"
#include "relay_fixture.h"
#include "support/eventually.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using testing::UdpSocket;

class ProxyTest : public RelayFixture {};

TEST_F(ProxyTest, EachClientGetsItsOwnUpstreamSocketAndItsOwnAnswers) {
  auto proxy = StartProxy();
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  UdpSocket a, b;
  ASSERT_TRUE(a.SendTo("from a", "127.0.0.1", bind_port_));
  auto up_a = UpstreamReceive();
  ASSERT_TRUE(up_a);
  EXPECT_EQ(up_a->payload, "from a");
  EXPECT_GE(up_a->wire_size, 12u + 16u);  // framed: words around the ciphertext

  ASSERT_TRUE(b.SendTo("from b", "127.0.0.1", bind_port_));
  auto up_b = UpstreamReceive();
  ASSERT_TRUE(up_b);
  EXPECT_EQ(up_b->payload, "from b");
  EXPECT_NE(up_a->from_port, up_b->from_port);

  ASSERT_TRUE(a.SendTo("again a", "127.0.0.1", bind_port_));
  auto up_a2 = UpstreamReceive();
  ASSERT_TRUE(up_a2);
  EXPECT_EQ(up_a2->from_port, up_a->from_port);  // same client, same socket

  UpstreamAnswer(up_b->from_port, "to b");
  UpstreamAnswer(up_a->from_port, "to a");
  auto got_b = b.Receive(5s);
  auto got_a = a.Receive(5s);
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->data, "to a");
  EXPECT_EQ(got_b->data, "to b");
  EXPECT_EQ(got_a->from_port, bind_port_);  // answers leave the listening socket

  auto line = WaitForLog("new client connection: 127.0.0.1:" + std::to_string(up_a->from_port) +
                         " -> 127.0.0.1:" + std::to_string(bind_port_) + " -> 127.0.0.1:" +
                         std::to_string(upstream_.port()));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level(), "debug");
  proxy->Close();
}

TEST_F(ProxyTest, AnswersFromOtherSendersAreDropped) {
  auto proxy = StartProxy();
  UdpSocket client, stranger;
  client.SendTo("hello", "127.0.0.1", bind_port_);
  auto up = UpstreamReceive();
  ASSERT_TRUE(up);
  std::vector<uint8_t> wrapped(tarsk_encrypt::Encrypter::MaxWrappedSize(5));
  size_t n = codec_->EncryptFramedTo(std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>("spoof"), 5),
                                     wrapped.data());
  stranger.SendTo(std::string(wrapped.begin(), wrapped.begin() + static_cast<long>(n)),
                  "127.0.0.1", up->from_port);
  UpstreamAnswer(up->from_port, "real");
  auto got = client.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "real");
  EXPECT_FALSE(client.Receive(200ms));
  proxy->Close();
}

TEST_F(ProxyTest, DatagramsAreCutToTheBufferSizeAndRefusedAnswersArriveEmpty) {
  auto proxy = StartProxy({.bufferSize = 64});
  UdpSocket client;
  client.SendTo(std::string(100, 'x'), "127.0.0.1", bind_port_);
  auto up = UpstreamReceive();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, std::string(64, 'x'));

  // An answer longer than the buffer is cut before unwrapping; its inner
  // length then runs past the decrypted blocks and the client gets an
  // empty datagram.
  UpstreamAnswer(up->from_port, std::string(200, 'y'));
  auto got = client.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "");
  auto warn = WaitForLog("realLen incorrect");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Int("realLen"), 200);

  // Answers of 20 bytes or less pass through unchanged.
  upstream_.SendTo("short and plain", "127.0.0.1", up->from_port);
  got = client.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "short and plain");
  proxy->Close();
}

TEST_F(ProxyTest, IdleConnectionsAreClosedAndReopenOnANewPort) {
  auto proxy = StartProxy({.clientTimeoutMs = 150});
  UdpSocket client;
  client.SendTo("one", "127.0.0.1", bind_port_);
  auto first = UpstreamReceive();
  ASSERT_TRUE(first);
  auto line = WaitForLog("client timeout");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Str("client"), "127.0.0.1:" + std::to_string(client.port()));
  EXPECT_EQ(proxy->Stats()->connections_swept.Get(), 1u);

  // The old socket is gone: an answer to it reaches nobody.
  UpstreamAnswer(first->from_port, "late");
  EXPECT_FALSE(client.Receive(200ms));
  // Its port is free again. Holding it keeps the kernel from handing it to
  // the next session; another process may have taken it meanwhile, and then
  // only the counters tell the sessions apart.
  const int old_port = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(old_port, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(first->from_port);
  const bool held = bind(old_port, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;

  client.SendTo("two", "127.0.0.1", bind_port_);
  auto second = UpstreamReceive();
  close(old_port);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "two");
  EXPECT_EQ(proxy->Stats()->connections_opened.Get(), 2u);
  if (held) {
    EXPECT_NE(second->from_port, first->from_port);
  }
  proxy->Close();
}

TEST_F(ProxyTest, HeartbeatsAndAckReplies) {
  auto proxy = StartProxy({.heartbeatMs = 60000});
  ASSERT_TRUE(WaitForLog("Launch Heartbeat Thread"));
  auto hb = UpstreamReceive();
  ASSERT_TRUE(hb);
  ASSERT_EQ(hb->payload.size(), 16u);
  EXPECT_EQ(hb->payload.substr(0, 8), std::string("\xFF\xFF\x00\x01\x00\x00\x00\x00", 8));
  EXPECT_EQ(hb->payload.substr(8, 4), std::string("\x00\x00\x00\x65", 4));  // 101

  // An ACK is answered at once with a reply heartbeat carrying its value.
  UpstreamAnswer(hb->from_port, std::string("\xFF\xFF\x00\x01\x00\x00\x00\x07", 8) +
                                    std::string(8, '\0'));
  auto reply = UpstreamReceive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from_port, hb->from_port);
  EXPECT_EQ(reply->payload.substr(4, 8), std::string("\x00\x00\x00\x07\x00\x00\x00\x66", 8));

  // Unwrapped ACKs of 16 to 20 bytes are accepted as they are.
  upstream_.SendTo(std::string("\xFF\xFF\x00\x01\x00\x00\x00\x09", 8) + std::string(8, '\0'),
                   "127.0.0.1", hb->from_port);
  reply = UpstreamReceive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.substr(4, 8), std::string("\x00\x00\x00\x09\x00\x00\x00\x67", 8));

  // Bad ACKs are logged at debug and answered with nothing.
  UpstreamAnswer(hb->from_port, std::string(16, '\0'));
  auto err = WaitForLog("ACK packet decode error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Str("error"), "ACK MagicSDP(0) != 4294901761");
  EXPECT_FALSE(UpstreamReceive(200ms));
  proxy->Close();
}

TEST_F(ProxyTest, NoHeartbeatWhenTheIntervalIsNegative) {
  auto proxy = StartProxy({.heartbeatMs = -1});
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  EXPECT_FALSE(UpstreamReceive(300ms));
  EXPECT_EQ(CountLog("Launch Heartbeat Thread"), 0);
  proxy->Close();
}

TEST_F(ProxyTest, CloseStopsDeliveryAndFreesThePort) {
  auto proxy = StartProxy();
  UdpSocket client;
  client.SendTo("x", "127.0.0.1", bind_port_);
  auto up = UpstreamReceive();
  ASSERT_TRUE(up);
  proxy->Close();
  EXPECT_TRUE(WaitForLog("Closing proxy"));
  UpstreamAnswer(up->from_port, "after close");
  EXPECT_FALSE(client.Receive(200ms));
  UdpSocket rebind("127.0.0.1", bind_port_);  // aborts if the port were still taken
  EXPECT_EQ(rebind.port(), bind_port_);
}

TEST_F(ProxyTest, StartFailuresAreLogged) {
  {
    UdpSocket taken;
    auto proxy = StartProxy({.bindPort = taken.port()});
    auto line = WaitForLog("error listening on bind port");
    ASSERT_TRUE(line);
    EXPECT_NE(line->Str("error").find("address already in use"), std::string::npos);
    EXPECT_EQ(CountLog("UDP Proxy started!"), 0);
    proxy->Close();
  }
  {
    auto proxy = StartProxy({.bindAddress = "::1"});
    auto line = WaitForLog("error resolving bind address");
    ASSERT_TRUE(line);
    EXPECT_NE(line->Str("error").find("too many colons"), std::string::npos);
  }
}

TEST_F(ProxyTest, UnresolvableUpstreamStillListens) {
  auto proxy = StartProxy({.resolveTtlMs = 50, .upstreamAddress = "missing.test"});
  auto failed = WaitForLog("error resolving upstream address");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Str("error"), "lookup missing.test: no such host");
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  UdpSocket client;
  client.SendTo("lost", "127.0.0.1", bind_port_);
  EXPECT_FALSE(UpstreamReceive(200ms));
  EXPECT_TRUE(WaitForLog("resolve error"));
  proxy->Close();
}

// Re-resolution asks the same lookup as the start: once the name exists the
// proxy relays to it, also for a client that came while it did not.
TEST_F(ProxyTest, AnUpstreamNameThatAppearsLaterIsTakenUp) {
  auto proxy = StartProxy({.resolveTtlMs = 20, .upstreamAddress = "late.test"});
  ASSERT_TRUE(WaitForLog("error resolving upstream address"));
  UdpSocket client;
  client.SendTo("lost", "127.0.0.1", bind_port_);
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& l : sink_->Lines()) {
      if (testing::LogLine(l).msg().starts_with("new client connection: ")) return true;
    }
    return false;
  }));

  lookup_.Add("late.test", "127.0.0.1");
  auto changed = WaitForLog("upstream addr changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Str("upstreamAddr"), "127.0.0.1:" + std::to_string(upstream_.port()));
  client.SendTo("found", "127.0.0.1", bind_port_);
  auto up = UpstreamReceive();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "found");
  UpstreamAnswer(up->from_port, "back");
  auto got = client.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "back");
  proxy->Close();
}

// An upstream name that moves to the other address family takes the
// clients along: their sockets, of the old family, close, and each client's
// next datagram goes out from a socket of the new one.
TEST_F(ProxyTest, AnUpstreamThatChangesFamilyIsReachedFromNewSockets) {
  UdpSocket upstream6("::1", upstream_.port());
  lookup_.Add("moving.test", "127.0.0.1");
  auto proxy = StartProxy(
      {.resolveTtlMs = 20, .bindAddress = "0.0.0.0", .upstreamAddress = "moving.test"});
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  UdpSocket client;
  client.SendTo("over IPv4", "127.0.0.1", bind_port_);
  auto up = UpstreamReceive();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "over IPv4");

  lookup_.Add("moving.test", "::1");
  ASSERT_TRUE(testing::Eventually([&] {
    return proxy->Stats()->upstream_changes.Get() == 1;
  }));
  client.SendTo("over IPv6", "127.0.0.1", bind_port_);
  auto d = upstream6.Receive(5s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from_ip, "::1");
  std::vector<uint8_t> wire(d->data.begin(), d->data.end());
  auto payload = codec_->Decrypt(wire);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "over IPv6");
  std::vector<uint8_t> answer(tarsk_encrypt::Encrypter::MaxWrappedSize(4));
  const size_t n = codec_->EncryptFramedTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("back"), 4), answer.data());
  upstream6.SendTo(std::string(answer.begin(), answer.begin() + static_cast<long>(n)), "::1",
                   d->from_port);
  auto got = client.Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "back");

  const auto stats = proxy->Stats();
  EXPECT_EQ(stats->connections_family_changed.Get(), 1u);
  EXPECT_EQ(stats->connections_opened.Get(), 2u);
  EXPECT_EQ(stats->upstream_send_errors.Get(), 0u);
  EXPECT_EQ(stats->dropped_no_upstream.Get(), 0u);
  proxy->Close();
}

// A bind address of one family cannot reach an upstream of the other:
// its datagrams are counted as having no upstream, and nothing fails.
TEST_F(ProxyTest, AnUpstreamOfTheOtherFamilyThanTheBindAddressIsUnreachable) {
  UdpSocket upstream6("::1");
  auto proxy = StartProxy({.upstreamAddress = "[::1]", .upstreamPort = upstream6.port()});
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  UdpSocket client;
  client.SendTo("nowhere", "127.0.0.1", bind_port_);
  ASSERT_TRUE(testing::Eventually([&] { return proxy->Stats()->dropped_no_upstream.Get() == 1; }));
  EXPECT_EQ(proxy->Stats()->upstream_send_errors.Get(), 0u);
  EXPECT_EQ(proxy->Stats()->connections_opened.Get(), 1u);
  proxy->Close();
}

// The largest datagram a client can send over IPv4 (65,507 bytes) is too
// large to leave once wrapped: each is counted once as an upstream send
// error, though a connected send that fails so is tried twice, whether it
// was queued for the kernel or, larger than a send buffer, sent directly
// (the wrapped size varies); the session goes on.
TEST_F(ProxyTest, AnUpstreamSendThatFailsIsCountedOnce) {
  auto proxy = StartProxy({.bufferSize = 65535});
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  UdpSocket client;
  const auto stats = proxy->Stats();
  for (uint64_t errors = 1; errors <= 3; ++errors) {
    SCOPED_TRACE("datagram " + std::to_string(errors));
    ASSERT_TRUE(client.SendTo(std::string(65507, 'x'), "127.0.0.1", bind_port_));
    ASSERT_TRUE(testing::Eventually([&] { return stats->upstream_send_errors.Get() >= errors; }));
    ASSERT_TRUE(client.SendTo("after it", "127.0.0.1", bind_port_));
    auto up = UpstreamReceive();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->payload, "after it");
    ASSERT_TRUE(testing::Eventually(
        [&] { return stats->upstream_datagrams_sent.Get() == errors; }));
    EXPECT_EQ(stats->upstream_send_errors.Get(), errors);
  }
  EXPECT_EQ(stats->connections_opened.Get(), 1u);
  EXPECT_EQ(stats->connections_failed.Get(), 0u);
  proxy->Close();
}

TEST_F(ProxyTest, WarnsWhenUpkeepIsOff) {
  auto proxy = StartProxy({.clientTimeoutMs = -1, .resolveTtlMs = -1});
  EXPECT_TRUE(WaitForLog("be warned that running without timeout to clients may be dangerous"));
  EXPECT_TRUE(WaitForLog("not refreshing upstream addr"));
  proxy->Close();
}

// Answers to one client that are read together may leave in one segmented
// send; each must still reach its client alone, whole and in order.
class BurstTest : public RelayFixture, public ::testing::WithParamInterface<const char*> {};

// 0.0.0.0 listens on both families: answers then leave an IPv6 socket for
// IPv4-mapped client addresses.
INSTANTIATE_TEST_SUITE_P(BindAddresses, BurstTest, ::testing::Values("127.0.0.1", "0.0.0.0"));

TEST_P(BurstTest, AnswersArriveAsSeparateDatagramsInOrder) {
  auto proxy = StartProxy({.bindAddress = GetParam()});
  UdpSocket a, b;
  uint16_t port_a = 0, port_b = 0;
  for (auto [client, port] : {std::pair{&a, &port_a}, std::pair{&b, &port_b}}) {
    ASSERT_TRUE(client->SendTo("open", "127.0.0.1", bind_port_));
    auto up = UpstreamReceive();
    ASSERT_TRUE(up);
    *port = up->from_port;
  }
  const struct {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one size", std::vector<size_t>(20, 100)},
      {"a shorter one ends a run", {100, 100, 100, 40, 100, 100, 7}},
      {"empty and longer ones", {10, 10, 300, 300, 0, 300, 5, 5, 0, 0}},
      {"more bytes than one send takes", std::vector<size_t>(50, 1400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both clients' answers leave the upstream in one system call, so that
    // the relay finds several waiting on each socket.
    std::vector<std::string> wires;
    std::vector<sockaddr_in> to;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      for (uint16_t port : {port_a, port_b}) {
        std::string payload(c.sizes[i], static_cast<char>((port == port_a ? 'a' : 'A') + i % 26));
        std::vector<uint8_t> out(tarsk_encrypt::Encrypter::MaxWrappedSize(payload.size()));
        size_t n = codec_->EncryptFramedTo(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size()),
            out.data());
        wires.emplace_back(out.begin(), out.begin() + static_cast<long>(n));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.push_back(sa);
      }
    }
    std::vector<iovec> iov(wires.size());
    std::vector<mmsghdr> msgs(wires.size());
    for (size_t i = 0; i < wires.size(); ++i) {
      iov[i] = {wires[i].data(), wires[i].size()};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof to[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    struct Report final : net::SendReport {
      void Sent(size_t, size_t count) override { sent += count; }
      void Failed(size_t, int err) override { ADD_FAILURE() << strerror(err); }
      size_t sent = 0;
    } report;
    net::SendAll(upstream_.fd(), msgs.data(), msgs.size(), &report);
    ASSERT_EQ(report.sent, msgs.size());
    for (auto [client, first] : {std::pair{&a, 'a'}, std::pair{&b, 'A'}}) {
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        auto got = client->Receive(5s);
        ASSERT_TRUE(got) << "answer " << i;
        EXPECT_EQ(got->data, std::string(c.sizes[i], static_cast<char>(first + i % 26)))
            << "answer " << i;
      }
      EXPECT_FALSE(client->Receive(50ms));
    }
  }
  proxy->Close();
}

TEST_F(ProxyTest, ManyClientsConcurrently) {
  auto proxy = StartProxy();
  constexpr int kClients = 50;
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<UdpSocket>());
    clients.back()->SendTo("c" + std::to_string(i), "127.0.0.1", bind_port_);
  }
  std::set<uint16_t> ports;
  for (int i = 0; i < kClients; ++i) {
    auto up = UpstreamReceive();
    ASSERT_TRUE(up);
    ports.insert(up->from_port);
    UpstreamAnswer(up->from_port, "echo " + up->payload);
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    auto got = clients[i]->Receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "echo c" + std::to_string(i));
  }
  proxy->Close();
}

}  // namespace
}  // namespace zelvar::proxy

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using testing::UdpSocket;

// Many proxies share the process's few event loops and their buffers.
class ProxyPoolTest : public RelayFixture {};

TEST_F(ProxyPoolTest, ManyProxiesOnFewLoopsKeepTheirClientsApart) {
  constexpr int kProxies = 40;
  constexpr int kClientsEach = 2;
  std::vector<std::unique_ptr<Proxy>> proxies;
  std::vector<uint16_t> ports;
  for (int p = 0; p < kProxies; ++p) {
    proxies.push_back(StartProxy());
    ports.push_back(bind_port_);
  }
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (int p = 0; p < kProxies; ++p) {
    for (int c = 0; c < kClientsEach; ++c) {
      clients.push_back(std::make_unique<UdpSocket>());
      clients.back()->SendTo("p" + std::to_string(p) + "c" + std::to_string(c), "127.0.0.1",
                             ports[static_cast<size_t>(p)]);
    }
  }
  std::set<uint16_t> sources;
  for (size_t i = 0; i < clients.size(); ++i) {
    auto up = UpstreamReceive();
    ASSERT_TRUE(up);
    sources.insert(up->from_port);
    UpstreamAnswer(up->from_port, "echo " + up->payload);
  }
  EXPECT_EQ(sources.size(), clients.size());
  for (int p = 0; p < kProxies; ++p) {
    for (int c = 0; c < kClientsEach; ++c) {
      auto got = clients[static_cast<size_t>(p * kClientsEach + c)]->Receive(5s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, "echo p" + std::to_string(p) + "c" + std::to_string(c));
    }
  }
  for (auto& proxy : proxies) proxy->Close();
}

TEST_F(ProxyPoolTest, ProxiesCloseWhileTrafficFlowsThroughThemAndTheirNeighbours) {
  constexpr int kProxies = 6;
  std::vector<std::unique_ptr<Proxy>> proxies;
  std::vector<uint16_t> ports;
  for (int p = 0; p < kProxies; ++p) {
    proxies.push_back(StartProxy({.heartbeatMs = 1}));
    ports.push_back(bind_port_);
  }
  // The upstream answers whatever arrives; clients keep sending to every
  // proxy while they are closed one by one.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      auto up = UpstreamReceive(20ms);
      if (up) UpstreamAnswer(up->from_port, up->payload);
    }
  });
  std::thread sender([&] {
    std::vector<std::unique_ptr<UdpSocket>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<UdpSocket>());
    for (int round = 0; round < 400 && !stop; ++round) {
      for (size_t i = 0; i < clients.size(); ++i) {
        clients[i]->SendTo("x", "127.0.0.1", ports[(i + static_cast<size_t>(round)) % ports.size()]);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  for (auto& proxy : proxies) {
    proxy->Close();
    proxy.reset();
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  sender.join();
  echo.join();
  EXPECT_EQ(CountLog("Closing proxy"), kProxies);
  for (uint16_t port : ports) {
    UdpSocket rebind("127.0.0.1", port);  // aborts if the port were still taken
    EXPECT_EQ(rebind.port(), port);
  }
}

TEST_F(ProxyPoolTest, ARemovedProxyGetsNoMoreResolverResults) {
  // "::1" does not resolve as a host text, so every lookup logs at once.
  auto proxy = StartProxy({.resolveTtlMs = 1, .upstreamAddress = "::1"});
  ASSERT_TRUE(WaitForLog("resolve error"));
  proxy->Close();
  proxy.reset();  // freed: a late result would touch freed memory
  std::this_thread::sleep_for(20ms);
  const int settled = CountLog("resolve error");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CountLog("resolve error"), settled);
}

}  // namespace
}  // namespace zelvar::proxy
