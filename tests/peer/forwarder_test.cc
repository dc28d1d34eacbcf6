// The forwarder in-process, on its own thread, between relay-side sockets
// that wrap with the relay's key material and a fake UDP server: sessions
// per relay address, answers back, heartbeats, the session bound and
// eviction, idle closing and the datagrams it must not pass on.
#include "peer/forwarder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/big_endian.h"
#include "base/crc32.h"
#include "net/io_backend.h"
#include "peer/peer_socket.h"
#include "peer/responder.h"
#include "support/eventually.h"
#include "support/net.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::UdpSocket;
using zelvar::LoadBE32;
using zelvar::StoreBE32;

constexpr char kAesKey[] = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr char kAesIV[] = "ZmVkY2JhOTg3NjU0MzIxMA==";
constexpr char kCrcKey[] = "a2V5";
constexpr char kCrcMagic[] = "EjRWeA==";
const std::string kRandKey = "rand";

struct Scene {
  std::string listen = "127.0.0.1";
  std::string server_ip = "127.0.0.1";
  bool server_closed = false;  // forward to a port nobody listens on
  size_t max_sessions = 100;
  int64_t idle_ms = 60000;
};

class ForwarderTest : public ::testing::Test {
 protected:
  // The forwarder and everything around it, not running yet.
  void Build(const Scene& setup) {
    ASSERT_TRUE(tarsk_encrypt::GetEncrypter(false, log::Logger(), kAesKey, kAesIV, kCrcKey,
                                            kCrcMagic, &encrypter_)
                    .ok());
    responder_ = std::make_unique<Responder>(*encrypter_, kRandKey, false, 0);
    server_ = std::make_unique<UdpSocket>(setup.server_ip);
    uint16_t server_port = server_->port();
    if (setup.server_closed) {
      server_port = UdpSocket(setup.server_ip).port();  // closed again at once
    }
    const std::string host =
        setup.server_ip.find(':') != std::string::npos ? "[" + setup.server_ip + "]"
                                                       : setup.server_ip;
    ASSERT_TRUE(
        net::UdpAddress::Resolve(host + ":" + std::to_string(server_port), &settings_.server)
            .ok());
    settings_.idle_timeout_ns = setup.idle_ms * 1000000;

    ASSERT_TRUE(OpenSockets(setup.listen, 0, 1, &sockets_).ok());
    port_ = static_cast<uint16_t>(
        std::stoi(sockets_.address_text.substr(sockets_.address_text.rfind(':') + 1)));
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop_fd_, 0);
    budget_ = std::make_unique<SessionBudget>(setup.max_sessions);
    forwarder_ = std::make_unique<Forwarder>(sockets_.fds[0], stop_fd_, sockets_.wildcard,
                                             *responder_, *encrypter_, settings_, budget_.get(),
                                             &reporter_);
  }

  void Start(const Scene& setup = {}) {
    Build(setup);
    thread_ = std::thread([this] { run_status_ = forwarder_->Run(); });
  }

  // Stops the forwarder and returns what it counted.
  const ForwardCounters& Stop() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(write(stop_fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
      EXPECT_TRUE(run_status_.ok()) << run_status_.message();
    }
    return forwarder_->counters();
  }

  void TearDown() override {
    if (forwarder_ && thread_.joinable()) Stop();
    forwarder_.reset();
    for (int fd : sockets_.fds) close(fd);
    sockets_ = BoundSockets();
    if (stop_fd_ >= 0) close(stop_fd_);
    stop_fd_ = -1;
  }

  void Send(UdpSocket& relay, const std::string& payload, const std::string& to = "127.0.0.1") {
    auto wrapped = encrypter_->Encrypt(
        {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    ASSERT_TRUE(relay.SendTo(std::string(wrapped.begin(), wrapped.end()), to, port_));
  }

  // The next answer at a relay socket, checked to be a well-formed framed
  // datagram from the forwarder's port, unwrapped.
  std::optional<std::string> Answer(UdpSocket& relay, std::chrono::milliseconds timeout = 5s) {
    auto d = relay.Receive(timeout);
    if (!d) return std::nullopt;
    EXPECT_EQ(d->from_port, port_);
    std::vector<uint8_t> framed(d->data.begin(), d->data.end());
    std::span<uint8_t> payload;
    Status st = encrypter_->DecryptStrict(framed, &payload);
    EXPECT_TRUE(st.ok()) << st.message();
    return std::string(payload.begin(), payload.end());
  }

  // A heartbeat as a relay sends it.
  static std::string Heartbeat(uint32_t ack, uint32_t seq) {
    uint8_t hb[kHeartbeatLen];
    StoreBE32(hb, proxy::MagicSDP);
    StoreBE32(hb + 4, ack);
    StoreBE32(hb + 8, seq);
    StoreBE32(hb + 12, Crc32(Crc32(0, hb + 8, 4), kRandKey.data(), kRandKey.size()));
    return std::string(reinterpret_cast<char*>(hb), sizeof hb);
  }

  std::unique_ptr<tarsk_encrypt::Encrypter> encrypter_;
  std::unique_ptr<Responder> responder_;
  std::unique_ptr<UdpSocket> server_;
  ForwardSettings settings_;
  BoundSockets sockets_;
  uint16_t port_ = 0;
  int stop_fd_ = -1;
  std::unique_ptr<SessionBudget> budget_;
  RefusalReporter reporter_{true};
  std::unique_ptr<Forwarder> forwarder_;
  std::thread thread_;
  Status run_status_ = Status::Ok();
};

TEST_F(ForwarderTest, EachRelayAddressGetsASourcePortOfItsOwnAndItsAnswers) {
  struct Families {
    std::string relay_ip;  // where relays and the forwarder's listener are
    std::string server_ip;
  };
  for (const Families& f : {Families{"127.0.0.1", "127.0.0.1"}, Families{"127.0.0.1", "::1"},
                            Families{"::1", "127.0.0.1"}}) {
    SCOPED_TRACE(f.relay_ip + " -> " + f.server_ip);
    TearDown();
    Start({.listen = f.relay_ip, .server_ip = f.server_ip});
    std::vector<std::unique_ptr<UdpSocket>> relays;
    for (int r = 0; r < 3; ++r) relays.push_back(std::make_unique<UdpSocket>(f.relay_ip));
    // Interleaved: relay r sends "r:i" for i = 0, 1; the server answers every
    // request to the port it came from.
    std::map<std::string, uint16_t> port_of;  // request -> server-side source port
    for (int i = 0; i < 2; ++i) {
      for (int r = 0; r < 3; ++r) {
        Send(*relays[r], std::to_string(r) + ":" + std::to_string(i), f.relay_ip);
      }
    }
    for (int k = 0; k < 6; ++k) {
      std::optional<Datagram> d = server_->Receive(5s);
      ASSERT_TRUE(d.has_value()) << "request " << k;
      port_of[d->data] = d->from_port;
      ASSERT_TRUE(server_->SendTo("re " + d->data, d->from_ip, d->from_port));
    }
    std::set<uint16_t> ports;
    for (int r = 0; r < 3; ++r) {
      const std::string first = std::to_string(r) + ":0", second = std::to_string(r) + ":1";
      ASSERT_EQ(port_of.count(first) + port_of.count(second), 2u);
      EXPECT_EQ(port_of[first], port_of[second]) << "relay " << r << " changed its session";
      ports.insert(port_of[first]);
      std::set<std::string> answers;
      for (int i = 0; i < 2; ++i) {
        auto a = Answer(*relays[r]);
        ASSERT_TRUE(a.has_value());
        answers.insert(*a);
      }
      EXPECT_EQ(answers, (std::set<std::string>{"re " + first, "re " + second}));
    }
    EXPECT_EQ(ports.size(), 3u) << "one source port per relay address";

    const ForwardCounters& c = Stop();
    EXPECT_EQ(c.received, 6u);
    EXPECT_EQ(c.forwarded, 6u);
    EXPECT_EQ(c.forwarded_bytes, 18u);
    EXPECT_EQ(c.answered, 6u);
    EXPECT_EQ(c.answered_bytes, 36u);
    EXPECT_EQ(c.sessions_opened, 3u);
    EXPECT_EQ(c.sessions_closed, 0u);
    EXPECT_EQ(c.refused + c.sessions_refused + c.send_errors + c.too_large, 0u);
  }
}

TEST_F(ForwarderTest, HeartbeatsAreAcknowledgedAndNeverForwarded) {
  Start();
  UdpSocket relay;
  Send(relay, Heartbeat(0, 101));
  auto ack = Answer(relay);
  ASSERT_TRUE(ack.has_value());
  ASSERT_EQ(ack->size(), kHeartbeatLen);
  EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(ack->data())), proxy::MagicSDP);
  EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(ack->data()) + 4), 101u);
  Send(relay, Heartbeat(101, 102));  // a reply heartbeat: no answer at all
  Send(relay, "payload");
  std::optional<Datagram> d = server_->Receive(5s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, "payload") << "a heartbeat reached the server";
  EXPECT_FALSE(relay.Receive(200ms).has_value());

  const ForwardCounters& c = Stop();
  EXPECT_EQ(c.heartbeats, 1u);
  EXPECT_EQ(c.replies, 1u);
  EXPECT_EQ(c.acked, 1u);
  EXPECT_EQ(c.forwarded, 1u);
  EXPECT_EQ(c.sessions_opened, 1u);
}

TEST_F(ForwarderTest, ASessionStaysWhileActiveAndClosesOnceIdle) {
  Start({.max_sessions = 1, .idle_ms = 500});
  UdpSocket a;
  Send(a, "a0");
  std::optional<Datagram> first = server_->Receive(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "a0");

  // While a stays active (for longer than the idle timeout) its session
  // stays, on the same port.
  for (int i = 1; i <= 16; ++i) {
    Send(a, "a" + std::to_string(i));
    std::optional<Datagram> d = server_->Receive(5s);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "a" + std::to_string(i));
    EXPECT_EQ(d->from_port, first->from_port);
    std::this_thread::sleep_for(50ms);
  }

  // Once a has been idle for longer than the timeout its session closes:
  // its place in the bound is free again, and its next datagram opens
  // another session (whose port the kernel may give out again).
  EXPECT_TRUE(testing::Eventually([&] {
    if (!budget_->TryOpen()) return false;
    budget_->Closed();
    return true;
  }));
  Send(a, "a again");
  std::optional<Datagram> after = server_->Receive(5s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->data, "a again");
  ASSERT_TRUE(server_->SendTo("to a", after->from_ip, after->from_port));
  EXPECT_EQ(Answer(a), std::optional<std::string>("to a"));

  const ForwardCounters& c = Stop();
  EXPECT_EQ(c.sessions_opened, 2u);
  EXPECT_GE(c.sessions_closed, 1u);  // the second may have idled out too by now
  EXPECT_EQ(c.sessions_evicted + c.sessions_refused, 0u);
}

// At the bound a new relay address takes the place of the oldest session
// the server never answered (a datagram replayed from many source ports
// opens only such sessions), then of the least recently active one; no
// relay is refused, and the sessions the server answers stay.
TEST_F(ForwarderTest, AtTheBoundNewcomersEvictUnansweredSessionsFirstThenTheLeastActive) {
  Start({.max_sessions = 3});
  // The request of `relay` at the server, answered there when `answer`.
  auto request = [&](UdpSocket& relay, const std::string& payload, bool answer) {
    Send(relay, payload);
    std::optional<Datagram> d = server_->Receive(5s);
    EXPECT_TRUE(d.has_value()) << payload;
    if (!d) return Datagram{};
    EXPECT_EQ(d->data, payload);
    if (answer) {
      EXPECT_TRUE(server_->SendTo("re " + payload, d->from_ip, d->from_port));
      EXPECT_EQ(Answer(relay), std::optional<std::string>("re " + payload));
    }
    return *d;
  };
  UdpSocket a, b;
  const uint16_t a_port = request(a, "a", true).from_port;
  const uint16_t b_port = request(b, "b", true).from_port;

  // One captured datagram replayed from many source ports: each copy
  // reaches the server once, and takes the place of the one before it.
  const auto captured =
      encrypter_->Encrypt(std::vector<uint8_t>{'r', 'e', 'p', 'l', 'a', 'y'});
  std::vector<uint16_t> replay_ports;
  for (int i = 0; i < 8; ++i) {
    UdpSocket replayer;
    ASSERT_TRUE(replayer.SendTo(std::string(captured.begin(), captured.end()), "127.0.0.1", port_));
    std::optional<Datagram> d = server_->Receive(5s);
    ASSERT_TRUE(d.has_value()) << "copy " << i;
    replay_ports.push_back(d->from_port);
  }
  // a and b were never disturbed, and a newcomer still gets in.
  EXPECT_EQ(request(a, "a again", true).from_port, a_port);
  EXPECT_EQ(request(b, "b again", true).from_port, b_port);
  UdpSocket c;
  const uint16_t c_port = request(c, "c", true).from_port;
  EXPECT_NE(c_port, a_port);
  EXPECT_NE(c_port, b_port);

  // All answered now (a, b, c): a newcomer takes the place of the least
  // recently active, a (c and b were active after it).
  request(b, "b once more", false);
  UdpSocket d;
  request(d, "d", true);
  EXPECT_EQ(request(b, "b still", false).from_port, b_port);
  EXPECT_EQ(request(c, "c still", false).from_port, c_port);
  // a has no session: what the server sends to a's port reaches d, if the
  // kernel gave that port to d's new session, or nobody, never a.
  ASSERT_TRUE(server_->SendTo("to a's port", "127.0.0.1", a_port));
  EXPECT_FALSE(a.Receive(200ms).has_value()) << "a kept its place";
  request(a, "a back", false);

  const ForwardCounters& counted = Stop();
  EXPECT_EQ(counted.sessions_refused, 0u);
  // Opened: a, b, the 8 copies, c, d and a again; every one past the
  // third evicted one.
  EXPECT_EQ(counted.sessions_opened, 13u);
  EXPECT_EQ(counted.sessions_evicted, counted.sessions_opened - 3u);
}

TEST_F(ForwarderTest, AnswersLongerThanARelayUnwrapsAreDropped) {
  Start();
  UdpSocket relay;
  Send(relay, "q");
  std::optional<Datagram> d = server_->Receive(5s);
  ASSERT_TRUE(d.has_value());
  const std::string too_long(tarsk_encrypt::kMaxRealLen + 1, 'L');
  const std::string longest(tarsk_encrypt::kMaxRealLen, 'M');
  ASSERT_TRUE(server_->SendTo(too_long, d->from_ip, d->from_port));
  ASSERT_TRUE(server_->SendTo(longest, d->from_ip, d->from_port));
  ASSERT_TRUE(server_->SendTo("", d->from_ip, d->from_port));
  EXPECT_EQ(Answer(relay), std::optional<std::string>(longest));
  EXPECT_EQ(Answer(relay), std::optional<std::string>(""));
  EXPECT_FALSE(relay.Receive(200ms).has_value());

  const ForwardCounters& c = Stop();
  EXPECT_EQ(c.too_large, 1u);
  EXPECT_EQ(c.answered, 2u);
}

TEST_F(ForwarderTest, KeepsServingThroughMalformedDatagramsAndAClosedServerPort) {
  Start({.server_closed = true});
  UdpSocket relay;
  ASSERT_TRUE(relay.SendTo(std::string(60, '\x42'), "127.0.0.1", port_));
  // Each send draws an ICMP error that the session socket reports on the
  // next send or read; the session and the loop carry on.
  for (int i = 0; i < 5; ++i) Send(relay, "nobody listens");
  std::this_thread::sleep_for(100ms);
  Send(relay, Heartbeat(0, 7));
  auto ack = Answer(relay);
  ASSERT_TRUE(ack.has_value()) << "the forwarder stopped serving";
  EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(ack->data()) + 4), 7u);

  const ForwardCounters& c = Stop();
  EXPECT_EQ(c.refused, 1u);
  EXPECT_EQ(c.sessions_opened, 1u);
  EXPECT_EQ(c.forwarded + c.send_errors, 5u);
  EXPECT_EQ(c.answered, 0u);
}

TEST_F(ForwarderTest, WildcardBindAnswersFromTheAddressTheRelaySentTo) {
  // Relays accept answers only from the address they sent to.
  Start({.listen = "0.0.0.0"});
  for (const std::string ip : {"127.0.0.2", "127.0.0.3"}) {
    UdpSocket relay;
    Send(relay, "via " + ip, ip);
    std::optional<Datagram> d = server_->Receive(5s);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(server_->SendTo("re " + d->data, d->from_ip, d->from_port));
    std::optional<Datagram> answer = relay.Receive(5s);
    ASSERT_TRUE(answer.has_value()) << ip;
    EXPECT_EQ(answer->from_ip, ip);
    EXPECT_EQ(answer->from_port, port_);
  }
}

// Whether a socket is bound to 127.0.0.1:port (a new one cannot be).
bool PortTaken(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken =
      bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

TEST_F(ForwarderTest, ServingEndsWithItsSessionsClosedAndTheBudgetReturned) {
  Start({.max_sessions = 2});
  UdpSocket a, b;
  std::set<uint16_t> session_ports;
  for (UdpSocket* relay : {&a, &b}) {
    Send(*relay, "hello");
    std::optional<Datagram> d = server_->Receive(5s);
    ASSERT_TRUE(d.has_value());
    session_ports.insert(d->from_port);
  }
  ASSERT_EQ(session_ports.size(), 2u);
  for (uint16_t port : session_ports) ASSERT_TRUE(PortTaken(port));

  Stop();  // Run has returned; the forwarder itself is still there
  for (uint16_t port : session_ports) {
    EXPECT_FALSE(PortTaken(port)) << "session socket on port " << port << " left open";
  }
  EXPECT_TRUE(budget_->TryOpen());
  EXPECT_TRUE(budget_->TryOpen());
  EXPECT_FALSE(budget_->TryOpen()) << "more places than the bound";
  budget_->Closed();
  budget_->Closed();
}

TEST_F(ForwarderTest, RunFailsInsteadOfServingWhenTheStopDescriptorCannotBeWatched) {
  // A descriptor epoll cannot wait for readiness on: Run could never stop.
  // (io_uring's poll reports such a file ready at once, so Run stops.)
  if (net::ProcessIoChoice().backend != net::IoBackend::kEpoll) {
    GTEST_SKIP() << "epoll's refusal only";
  }
  Build({});
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  Forwarder forwarder(sockets_.fds[0], null_fd, false, *responder_, *encrypter_, settings_,
                      budget_.get(), &reporter_);
  const Status st = forwarder.Run();
  close(null_fd);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("epoll_ctl: "), std::string::npos) << st.message();
}

}  // namespace
}  // namespace zelvar::peer
