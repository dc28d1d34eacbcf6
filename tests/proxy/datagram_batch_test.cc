// DatagramBatch reading a socket itself (recvmmsg, as on epoll) and taking
// what the io_uring loop received ahead (a receive watch's queue) must
// give the relay the same thing: payload, cut and truncation, source,
// arrival time, the destination of a wildcard socket, receive errors. Its
// answers leave from the source they are given, segmented or not.
#include "proxy/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/clock.h"
#include "net/io_backend.h"
#include "net/poller.h"
#include "net/receive_queue.h"
#include "net/sockets.h"
#include "net/udp_address.h"
#include "support/net.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::proxy {
namespace {

constexpr size_t kMaxLen = 1000;
constexpr uint64_t kToken = (1ull << 32) | 1;

struct Read {
  int result = 0;  // count, or -errno
  std::string data;
  bool truncated = false;
  int fromPort = 0;
  bool arrival = false;
  std::string sentTo;  // of client datagrams
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "{" << r.result << ", " << r.data.size() << " bytes, truncated " << r.truncated
            << ", port " << r.fromPort << ", arrival " << r.arrival << ", to " << r.sentTo
            << "}";
}

int Port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int Bound(int port, bool wildcard = false) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a = Loopback(port);
  if (wildcard) a.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// 127.0.0.`last`, the relay's local address of a client.
net::LocalAddress LocalLoopback(uint8_t last) {
  net::LocalAddress a;
  a.family = AF_INET;
  a.addr.s6_addr[10] = a.addr.s6_addr[11] = 0xff;
  a.addr.s6_addr[12] = 127;
  a.addr.s6_addr[15] = last;
  return a;
}

std::string Text(const net::LocalAddress& a) {
  char text[INET_ADDRSTRLEN] = {};
  if (a.family == AF_INET) inet_ntop(AF_INET, &a.addr.s6_addr[12], text, sizeof text);
  return text;
}

// One wildcard socket read one way: by recvmmsg, or through a receive
// watch. It asks for every report the relay's sockets ask for.
class Reader {
 public:
  explicit Reader(bool queued)
      : queued_(queued), fd_(Bound(testing::FreeUdpPort(), /*wildcard=*/true)) {
    net::ReportArrival(fd_);
    net::ReportDrops(fd_);
    net::ReportDestination(fd_, AF_INET);
    batch_.Reserve(kMaxLen);
    if (!queued_) return;
    std::string why;
    if (net::UringAvailable(&why)) poller_ = net::NewUringPoller(&why);
    if (poller_ != nullptr) poller_->AddReceive(fd_, kToken, kMaxLen);
  }
  ~Reader() {
    if (poller_ != nullptr) poller_->Remove(fd_, kToken);
    ::close(fd_);
  }
  // Whether this reader reads the way it was asked to.
  bool usable() const { return !queued_ || (poller_ != nullptr && poller_->Received(kToken)); }
  int fd() const { return fd_; }

  // The next read, as client datagrams or as answers (waits up to 1 s for
  // one to arrive).
  Read Next(bool answers) {
    Read r;
    for (int round = 0; round < 20; ++round) {
      net::ReceiveQueue* q = nullptr;
      if (poller_ != nullptr) {
        uint64_t tokens[4];
        poller_->ArmTimer(net::MonotonicNanos() + 50000000);
        const int n = poller_->Wait(true, tokens, 4);
        for (int i = 0; i < n; ++i) {
          if (tokens[i] == kToken) q = poller_->Received(kToken);
        }
        if (q == nullptr) continue;
      }
      batch_.Flush();
      const int n = answers ? batch_.ReceiveAnswers(fd_, kMaxLen, q)
                            : batch_.ReceiveClients(fd_, kMaxLen, q);
      if (poller_ != nullptr) poller_->Handled(fd_, kToken);
      if (n < 0 && errno == EAGAIN) {
        if (poller_ == nullptr) ::usleep(20000);
        continue;
      }
      r.result = n < 0 ? -errno : n;
      if (n <= 0) return r;
      std::span<const uint8_t> d = answers ? batch_.AnswerData(0) : batch_.ClientData(0);
      r.data.assign(reinterpret_cast<const char*>(d.data()), d.size());
      r.truncated = answers ? batch_.AnswerTruncated(0) : batch_.ClientTruncated(0);
      const sockaddr* from = answers ? batch_.AnswerFrom(0) : batch_.ClientFrom(0);
      if (from->sa_family == AF_INET) {
        r.fromPort = ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port);
      }
      int64_t at = 0;
      r.arrival = (answers ? batch_.AnswerArrival(0, &at) : batch_.ClientArrival(0, &at)) && at > 0;
      if (!answers) r.sentTo = Text(batch_.ClientSentTo(0));
      r.result = 1;  // one sent at a time
      return r;
    }
    r.result = -EAGAIN;
    return r;
  }

 private:
  const bool queued_;
  const int fd_;
  DatagramBatch batch_;
  std::unique_ptr<net::Poller> poller_;
};

// Datagrams around the receive size and beyond a ring buffer's room: cut
// to the receive size and flagged truncated exactly as recvmmsg does.
TEST(DatagramBatchTest, AQueuedReceiveGivesWhatRecvmmsgGives) {
  const size_t sizes[] = {0, 1, kMaxLen - 1, kMaxLen, kMaxLen + 1, 4200, 9000};
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (bool answers : {false, true}) {
    Reader direct(false), queued(true);
    if (!queued.usable()) GTEST_SKIP() << "no receive watch here";
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (answers ? " bytes, answers" : " bytes, clients"));
      const std::string d(size, static_cast<char>('a' + size % 26));
      for (const Reader* to : {&direct, &queued}) {
        sockaddr_in a = Loopback(Port(to->fd()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        ASSERT_EQ(::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                           sizeof a),
                  static_cast<ssize_t>(size));
      }
      const Read want = direct.Next(answers);
      EXPECT_EQ(want.result, 1);
      EXPECT_EQ(want.truncated, size > kMaxLen);
      EXPECT_EQ(want.sentTo, answers ? "" : "127.0.0.2");
      EXPECT_EQ(queued.Next(answers), want);
    }
  }
  ::close(sender);
}

// An ICMP error on a connected socket is given as a failed read in its
// place, and the datagrams after it still come.
TEST(DatagramBatchTest, AQueuedReceiveErrorComesInItsPlace) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "recvmmsg");
    Reader r(queued);
    if (!r.usable()) GTEST_SKIP() << "no receive watch here";
    int peer = Bound(testing::FreeUdpPort());
    const int port = Port(peer);
    const sockaddr_in a = Loopback(port);
    ASSERT_EQ(::connect(r.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::close(peer);
    ASSERT_EQ(::send(r.fd(), "x", 1, 0), 1);  // refused: nothing listens there
    EXPECT_EQ(r.Next(true).result, -ECONNREFUSED);
    peer = Bound(port);
    const sockaddr_in to = Loopback(Port(r.fd()));
    ASSERT_EQ(::sendto(peer, "after", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
    const Read after = r.Next(true);
    EXPECT_EQ(after.data, "after");
    ::close(peer);
  }
}

// A listening socket on the wildcard of `family` (AF_INET6: dual-stack),
// and clients on 127.0.0.1 that receive what it sends.
struct AnswerFixture {
  explicit AnswerFixture(int family) {
    path.family = family;
    path.fd = net::OpenUdp(family);
    if (family == AF_INET6) net::SetV6Only(path.fd, false);
    EXPECT_EQ(net::BindTo(path.fd, net::UdpAddress::Wildcard(family, testing::FreeUdpPort()),
                          family),
              0);
    path.stats = &stats;
  }
  ~AnswerFixture() { ::close(path.fd); }

  // Where `client` is, as the listening socket's family writes it.
  socklen_t To(const testing::UdpSocket& client, sockaddr_storage* to) const {
    net::UdpAddress a;
    EXPECT_TRUE(net::UdpAddress::Resolve("127.0.0.1:" + std::to_string(client.port()), &a).ok());
    return a.ToSockaddr(path.family, to);
  }
  // The source as the socket's family takes it.
  net::LocalAddress From(uint8_t last) const {
    net::LocalAddress a = LocalLoopback(last);
    a.family = static_cast<sa_family_t>(path.family);
    return a;
  }

  metrics::ProxyStats stats;
  AnswerPath path;
};

// Answers to two clients, three of them to one client in one segmented
// send, each leave from the source queued with them.
TEST(DatagramBatchTest, AnswersLeaveFromTheirSourceSegmentedOrNot) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 socket" : "dual-stack socket");
    AnswerFixture f(family);
    testing::UdpSocket a, b;
    sockaddr_storage to_a, to_b;
    const socklen_t len_a = f.To(a, &to_a), len_b = f.To(b, &to_b);
    DatagramBatch batch;
    batch.Reserve(kMaxLen);
    const std::string answers[] = {"a-one", "a-two", "a-3", "b-one"};
    for (int i = 0; i < 3; ++i) {
      batch.QueueAnswer(&f.path, 1, {reinterpret_cast<const uint8_t*>(answers[i].data()),
                                     answers[i].size()},
                        reinterpret_cast<sockaddr*>(&to_a), len_a, f.From(2));
    }
    batch.QueueAnswer(&f.path, 2,
                      {reinterpret_cast<const uint8_t*>(answers[3].data()), answers[3].size()},
                      reinterpret_cast<sockaddr*>(&to_b), len_b, f.From(3));
    batch.Flush();
    for (int i = 0; i < 4; ++i) {
      auto got = (i < 3 ? a : b).Receive(std::chrono::seconds(5));
      ASSERT_TRUE(got) << answers[i];
      EXPECT_EQ(got->data, answers[i]);
      EXPECT_EQ(got->from_ip, i < 3 ? "127.0.0.2" : "127.0.0.3");
    }
    EXPECT_EQ(f.stats.client_answers_sent.Get(), 4u);
    EXPECT_EQ(f.stats.client_send_errors.Get(), 0u);
  }
}

// A segmented send the device refused goes out again one by one, still
// from its source.
TEST(DatagramBatchTest, ARefusedSegmentedSendKeepsItsSource) {
  AnswerFixture f(AF_INET6);
  testing::UdpSocket client;
  sockaddr_storage to;
  const socklen_t to_len = f.To(client, &to);
  std::string parts[] = {"one", "two", "six"};
  iovec iov[3];
  for (int i = 0; i < 3; ++i) iov[i] = {parts[i].data(), parts[i].size()};
  alignas(cmsghdr) unsigned char control[sizeof(net::PacketInfo) + CMSG_SPACE(sizeof(uint16_t))];
  size_t used = net::WriteSource(f.From(4), reinterpret_cast<cmsghdr*>(control));
  auto* seg = reinterpret_cast<cmsghdr*>(control + used);
  seg->cmsg_level = SOL_UDP;
  seg->cmsg_type = UDP_SEGMENT;
  seg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = 3;
  std::memcpy(CMSG_DATA(seg), &segment, sizeof segment);
  used += CMSG_SPACE(sizeof(uint16_t));
  msghdr h{};
  h.msg_name = &to;
  h.msg_namelen = to_len;
  h.msg_iov = iov;
  h.msg_iovlen = 3;
  h.msg_control = control;
  h.msg_controllen = used;

  DatagramBatch::AnswerSent(&f.path, h, -EIO);
  EXPECT_FALSE(f.path.gso);
  for (const std::string& part : parts) {
    auto got = client.Receive(std::chrono::seconds(5));
    ASSERT_TRUE(got) << part;
    EXPECT_EQ(got->data, part);
    EXPECT_EQ(got->from_ip, "127.0.0.4");
  }
  EXPECT_EQ(f.stats.client_answers_sent.Get(), 3u);
}

// The buffers are made at their first use: a datagram wrapped before any
// receive (a proxy's first heartbeat) gets room for the reserved size, and
// answers queued when a larger size is reserved leave whole before the
// buffers they lie in are replaced.
TEST(DatagramBatchTest, BuffersAreMadeAtFirstUseAndQueuedAnswersLeaveBeforeTheyMove) {
  DatagramBatch batch;
  batch.Reserve(100);
  batch.Reserve(2000);
  std::memset(batch.wrapBuffer(), 0xab, tarsk_encrypt::Encrypter::MaxWrappedSize(2000));

  const int upstream = Bound(testing::FreeUdpPort());
  const int listener = Bound(testing::FreeUdpPort());
  const int client = Bound(testing::FreeUdpPort());
  const sockaddr_in toUpstream = Loopback(Port(upstream));
  const std::string answer(1500, 'q');
  ASSERT_EQ(::sendto(listener, answer.data(), answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&toUpstream), sizeof toUpstream),
            static_cast<ssize_t>(answer.size()));
  int n = -1;
  for (int tries = 0; tries < 100 && n <= 0; ++tries) {
    n = batch.ReceiveAnswers(upstream, 2000);
    if (n <= 0) ::usleep(10000);
  }
  ASSERT_EQ(n, 1);
  metrics::ProxyStats stats;
  AnswerPath path;
  path.fd = listener;
  path.stats = &stats;
  const sockaddr_in toClient = Loopback(Port(client));
  batch.QueueAnswer(&path, kToken, batch.AnswerData(0),
                    reinterpret_cast<const sockaddr*>(&toClient), sizeof toClient,
                    net::LocalAddress{});

  batch.Reserve(4000);
  EXPECT_EQ(batch.ReceiveAnswers(upstream, 4000), -1);  // grows, nothing more to read
  EXPECT_EQ(stats.client_answers_sent.Get(), 1u);
  char got[2048];
  EXPECT_EQ(::recv(client, got, sizeof got, MSG_DONTWAIT), static_cast<ssize_t>(answer.size()));
  EXPECT_EQ(std::string(got, answer.size()), answer);
  std::memset(batch.wrapBuffer(), 0xcd, tarsk_encrypt::Encrypter::MaxWrappedSize(4000));
  for (int fd : {upstream, listener, client}) ::close(fd);
}

}  // namespace
}  // namespace zelvar::proxy
