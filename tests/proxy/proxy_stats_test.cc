// The counters of a running proxy, read while it relays: every datagram
// path, the heartbeat, the sweeper and Close move their counters exactly,
// the delay histograms count every datagram relayed, the heartbeat's round
// trip shows the upstream's delay,
// and a flood of failed dials is counted in full while its log line is
// held to ten a second.
#include "metrics/proxy_stats.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "net/clock.h"
#include "relay_fixture.h"
#include "support/sanitized.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using metrics::StatIndex;
using testing::UdpSocket;

class ProxyStatsTest : public RelayFixture {
 protected:
  static uint64_t Stat(const Proxy& p, std::string_view name) {
    return p.Stats()->Read(net::MonotonicNanos())[StatIndex(name)];
  }

  // The counters are written by the loop thread after a datagram moves;
  // waits until `name` is `want` (or a generous deadline), returns it.
  static uint64_t WaitStat(const Proxy& p, std::string_view name, uint64_t want) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    uint64_t v = Stat(p, name);
    while (v != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      v = Stat(p, name);
    }
    return v;
  }

  void ExpectStats(const Proxy& p, const std::map<std::string, uint64_t>& want) {
    for (const auto& [name, value] : want) {
      ASSERT_LT(StatIndex(name), metrics::kStatCount) << name;
      EXPECT_EQ(WaitStat(p, name, value), value) << name;
    }
  }

  std::string Wrapped(const std::string& payload) {
    std::vector<uint8_t> out(tarsk_encrypt::Encrypter::MaxWrappedSize(payload.size()));
    size_t n = codec_->EncryptFramedTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
        out.data());
    return std::string(out.begin(), out.begin() + static_cast<long>(n));
  }
};

TEST_F(ProxyStatsTest, EveryPathMovesItsCounters) {
  if (!metrics::kCounting) GTEST_SKIP() << "counting compiled out";
  auto proxy = StartProxy({.heartbeatMs = 60000, .bufferSize = 128});
  ASSERT_TRUE(proxy);
  // A scrape reads all along: counters only grow (and, under
  // ThreadSanitizer, the reads race with no write).
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    auto stats = proxy->Stats();
    metrics::StatValues last{};
    while (!stop.load()) {
      metrics::StatValues now = stats->Read(net::MonotonicNanos());
      for (size_t i = 0; i < metrics::kStatCount; ++i) {
        if (metrics::kStatInfo[i].kind == metrics::Kind::kCounter) {
          ASSERT_GE(now[i], last[i]) << metrics::kStatInfo[i].name;
        }
      }
      last = now;
      std::this_thread::sleep_for(1ms);
    }
  });

  UdpSocket a, b, stranger;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.SendTo("hello", "127.0.0.1", bind_port_));
  ASSERT_TRUE(b.SendTo(std::string(200, 'b'), "127.0.0.1", bind_port_));  // cut to 128
  // Four client datagrams and the first heartbeat reach the upstream.
  uint64_t up_bytes = 0;
  uint16_t a_port = 0, b_port = 0, hb_port = 0;
  for (int i = 0; i < 5; ++i) {
    auto d = UpstreamReceive();
    ASSERT_TRUE(d) << i;
    up_bytes += d->wire_size;
    if (d->payload.starts_with("\xFF\xFF\x00\x01")) {
      hb_port = d->from_port;
    } else if (d->payload == "hello") {
      a_port = d->from_port;
    } else {
      b_port = d->from_port;
    }
  }
  ASSERT_TRUE(a_port && b_port && hb_port);

  const std::string to_a = Wrapped("to a");
  const std::string too_long = Wrapped(std::string(300, 'y'));  // cut, then refused
  const std::string ack =
      Wrapped(std::string("\xFF\xFF\x00\x01\x00\x00\x00\x07", 8) + std::string(8, '\0'));
  ASSERT_LT(to_a.size(), 128u);
  ASSERT_LT(ack.size(), 128u);
  upstream_.SendTo(to_a, "127.0.0.1", a_port);
  upstream_.SendTo(to_a, "127.0.0.1", a_port);
  upstream_.SendTo(too_long, "127.0.0.1", b_port);
  // Upstream-facing sockets are connected to the upstream: the kernel drops
  // a stranger's datagram, which the relay then never sees or counts.
  stranger.SendTo(to_a, "127.0.0.1", a_port);
  upstream_.SendTo(ack, "127.0.0.1", hb_port);
  upstream_.SendTo("xx", "127.0.0.1", hb_port);  // passes unwrapping, no ACK
  ASSERT_TRUE(a.Receive(5s));
  ASSERT_TRUE(a.Receive(5s));
  auto empty = b.Receive(5s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");
  auto reply = UpstreamReceive();  // the reply heartbeat
  ASSERT_TRUE(reply);
  up_bytes += reply->wire_size;

  const uint64_t answer_bytes = 2 * to_a.size() + 128 + ack.size() + 2;
  ExpectStats(*proxy, {
                          {"client_datagrams_received", 4},
                          {"client_received_bytes", 3 * 5 + 128},
                          {"client_datagrams_truncated", 1},
                          {"upstream_datagrams_sent", 6},
                          {"upstream_sent_bytes", up_bytes},
                          {"upstream_send_errors", 0},
                          {"dropped_no_upstream", 0},
                          {"upstream_answers_received", 5},
                          {"upstream_answer_received_bytes", answer_bytes},
                          {"answers_refused_sender", 0},
                          {"answers_refused_length", 1},
                          {"answers_truncated", 1},
                          {"client_answers_sent", 3},
                          {"client_answer_sent_bytes", 8},
                          {"client_send_errors", 0},
                          {"connections_opened", 3},
                          {"client_connections", 3},
                          {"dial_failures", 0},
                          {"heartbeats_sent", 1},
                          {"acks_received", 1},
                          {"ack_decode_errors", 1},
                          {"heartbeat_replies_sent", 1},
                          {"resolutions", 1},
                          {"resolution_failures", 0},
                          {"upstream_resolved", 1},
                          {"upstream_changes", 0},
                      });

  proxy->Close();
  stop = true;
  scraper.join();
  // The counters outlive the proxy for a scrape that still holds them.
  auto stats = proxy->Stats();
  proxy.reset();
  metrics::StatValues v = stats->Read(net::MonotonicNanos());
  EXPECT_EQ(v[StatIndex("connections_removed")], 3u);
  EXPECT_EQ(v[StatIndex("client_connections")], 0u);
  EXPECT_EQ(v[StatIndex("client_datagrams_received")], 4u);
}

TEST_F(ProxyStatsTest, SweptConnectionsAndAMissingUpstream) {
  if (!metrics::kCounting) GTEST_SKIP() << "counting compiled out";
  {
    auto proxy = StartProxy({.clientTimeoutMs = 100});
    UdpSocket client;
    client.SendTo("one", "127.0.0.1", bind_port_);
    ASSERT_TRUE(UpstreamReceive());
    ExpectStats(*proxy, {{"connections_swept", 1}, {"client_connections", 0}});
    client.SendTo("two", "127.0.0.1", bind_port_);
    ASSERT_TRUE(UpstreamReceive());
    ExpectStats(*proxy, {{"connections_opened", 2}});
    proxy->Close();
  }
  {
    auto proxy = StartProxy({.resolveTtlMs = 50, .upstreamAddress = "missing.test"});
    ASSERT_TRUE(WaitForLog("error resolving upstream address"));
    UdpSocket client;
    for (int i = 0; i < 3; ++i) client.SendTo("lost", "127.0.0.1", bind_port_);
    ExpectStats(*proxy, {{"dropped_no_upstream", 3},
                         {"connections_opened", 1},
                         {"upstream_datagrams_sent", 0},
                         {"upstream_resolved", 0},
                         {"resolutions", 0}});
    // The re-resolver counts its failures on its own thread.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Stat(*proxy, "resolution_failures") < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(Stat(*proxy, "resolution_failures"), 3u);
    proxy->Close();
  }
}

// The histograms of a proxy and all its parts, as a scrape adds them up.
metrics::ProxyLatency::Snapshots Latency(const Proxy& p) {
  metrics::ProxyLatency::Snapshots s{};
  metrics::ReadLatency(metrics::ProxySample{0, "", p.Stats(), p.PartStats()}, &s);
  return s;
}

constexpr size_t kClientToUpstream = 0;
constexpr size_t kUpstreamToClient = 1;
constexpr size_t kHeartbeatRtt = 2;

// Every client datagram sent on and every answer delivered is one delay,
// on one loop or summed over several; the heartbeat and its ACK are none.
TEST_F(ProxyStatsTest, TheDelayHistogramsCountEveryDatagramRelayed) {
  if (!metrics::kCounting) GTEST_SKIP() << "counting compiled out";
  for (int64_t loops : {0, 3}) {
    SCOPED_TRACE(loops);
    auto proxy = StartProxy({.heartbeatMs = 60000, .loops = loops});
    ASSERT_TRUE(proxy);
    UdpSocket clients[4];
    constexpr int kEach = 5;
    for (UdpSocket& c : clients) {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(c.SendTo("up", "127.0.0.1", bind_port_));
    }
    // Each client datagram is answered twice; the heartbeat is acknowledged.
    int answered = 0;
    for (int i = 0; i < 4 * kEach + 1; ++i) {
      auto d = UpstreamReceive();
      ASSERT_TRUE(d) << i;
      if (d->payload.starts_with("\xFF\xFF\x00\x01")) {
        UpstreamAnswer(d->from_port, std::string("\xFF\xFF\x00\x01\x00\x00\x00\x65", 8) +
                                         std::string(8, '\0'));
        continue;
      }
      UpstreamAnswer(d->from_port, "down");
      UpstreamAnswer(d->from_port, "down");
      answered += 2;
    }
    for (UdpSocket& c : clients) {
      for (int i = 0; i < 2 * kEach; ++i) ASSERT_TRUE(c.Receive(5s)) << i;
    }
    ASSERT_TRUE(UpstreamReceive()) << "the reply heartbeat";
    ExpectStats(*proxy, {{"client_answers_sent", static_cast<uint64_t>(answered)}});
    const metrics::ProxyLatency::Snapshots l = Latency(*proxy);
    EXPECT_EQ(l[kClientToUpstream].Count(), 4u * kEach);
    EXPECT_EQ(l[kUpstreamToClient].Count(), static_cast<uint64_t>(answered));
    for (const auto& h : l) EXPECT_LE(h.sumNs, h.Count() * 5'000'000'000ull) << "5 s each at most";
    proxy->Close();
  }
}

// An upstream that waits 20 ms before it acknowledges shows a round trip of
// at least that; an ACK that carries another value times nothing, and a
// heartbeat left unacknowledged is counted when the next one is due.
TEST_F(ProxyStatsTest, TheHeartbeatRoundTripShowsTheUpstreamsDelay) {
  if (!metrics::kCounting) GTEST_SKIP() << "counting compiled out";
  auto proxy = StartProxy({.heartbeatMs = 300});
  ASSERT_TRUE(proxy);
  auto ack = [&](uint16_t port, uint32_t value) {
    std::string a("\xFF\xFF\x00\x01", 4);
    for (int shift = 24; shift >= 0; shift -= 8) a.push_back(static_cast<char>(value >> shift));
    UpstreamAnswer(port, a + std::string(8, '\0'));
  };
  auto word = [](const std::string& p, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[at + 3]));
  };
  // Periodic heartbeats in order of their sequence numbers; reply
  // heartbeats (non-zero ACK value) are skipped.
  auto nextPeriodic = [&]() -> std::optional<UpstreamDatagram> {
    for (int i = 0; i < 10; ++i) {
      auto d = UpstreamReceive();
      if (!d) return std::nullopt;
      if (d->payload.size() == 16 && word(d->payload, 4) == 0) return d;
    }
    return std::nullopt;
  };
  auto first = nextPeriodic();
  ASSERT_TRUE(first);
  ack(first->from_port, 7);  // not the heartbeat's number: no round trip
  std::this_thread::sleep_for(20ms);
  ack(first->from_port, word(first->payload, 8));
  ExpectStats(*proxy, {{"acks_received", 2}});
  ASSERT_TRUE(nextPeriodic()) << "the second, left unacknowledged";
  ASSERT_TRUE(nextPeriodic()) << "the third";
  ExpectStats(*proxy, {{"heartbeats_unacknowledged", 1}});
  const metrics::LatencyHistogram::Snapshot rtt = Latency(*proxy)[kHeartbeatRtt];
  EXPECT_EQ(rtt.Count(), 1u);
  const int atLeast20ms = metrics::LatencyHistogram::BucketIndex(20'000'000);
  for (int k = 0; k < atLeast20ms; ++k) EXPECT_EQ(rtt.counts[static_cast<size_t>(k)], 0u) << k;
  EXPECT_GE(rtt.sumNs, 20'000'000u);
  EXPECT_GE(Stat(*proxy, "heartbeat_last_rtt_seconds"), 20'000u) << "microseconds";
  proxy->Close();
}

using zelvar::testing::kSanitized;

// Lowers the descriptor limit to what is open now, so that no new socket
// can be opened, and puts it back at the end.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = dup(0);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe);  // the lowest free number
    close(probe);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ProxyStatsTest, AFloodOfFailedDialsIsCountedInFullAndLoggedTenTimes) {
  if (!metrics::kCounting) GTEST_SKIP() << "counting compiled out";
  if (kSanitized) {
    // Their runtime opens a pipe to check memory it reads; with no
    // descriptor left its own checks fail.
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot run with";
  }
  auto proxy = StartProxy();
  ASSERT_TRUE(WaitForLog("UDP Proxy started!"));
  UdpSocket client;
  {
    NoNewDescriptors limit;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.SendTo("x", "127.0.0.1", bind_port_));
    EXPECT_EQ(WaitStat(*proxy, "dial_failures", 50), 50u);
  }
  EXPECT_EQ(Stat(*proxy, "connections_opened"), 0u);
  int64_t written = 0, suppressed = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       written + suppressed < 50 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    written = suppressed = 0;
    for (const auto& l : sink_->Lines()) {
      testing::LogLine line(l);
      if (line.msg() != "upd proxy failed to dial") continue;
      EXPECT_EQ(line.level(), "error");
      if (line.Has("suppressed")) {
        suppressed += line.Int("suppressed");
      } else {
        ++written;
        EXPECT_NE(line.Str("error").find("too many open files"), std::string::npos) << l;
      }
    }
  }
  EXPECT_GE(written, 10);  // more only if the sends spanned a second
  EXPECT_LE(written, 20);
  EXPECT_EQ(written + suppressed, 50);
  // With descriptors back, the next datagram opens its connection.
  client.SendTo("y", "127.0.0.1", bind_port_);
  ASSERT_TRUE(UpstreamReceive());
  proxy->Close();
}

}  // namespace
}  // namespace zelvar::proxy
