// Sends made through the loop (SendConnected, SendMessages) on both
// backends: epoll sends at once, io_uring queues the datagrams and hands
// them to the kernel with its wait. The faults are the ones queued sends
// invite: more sends in a round than the pool of send buffers holds, a
// completion that arrives after its socket was unwatched (and its watch
// slot reused), an error reported twice or not at all, an error about an
// earlier datagram that costs the next one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/event_loop.h"
#include "support/eventually.h"
#include "support/icmp.h"
#include "support/net.h"

namespace zelvar::net {
namespace {

using testing::Eventually;

struct Report {
  uint64_t arg;
  std::string payload;
  ssize_t result;
};

// Records every send outcome; loop thread only (read it through
// RunAndWait).
class Recorder : public EventLoop::Handler {
 public:
  explicit Recorder(int* count = nullptr) : count_(count) {}
  void OnReadable(uint64_t) override {}
  void OnSent(uint64_t arg, const msghdr& msg, ssize_t result) override {
    std::string payload;
    for (size_t i = 0; i < msg.msg_iovlen; ++i) {
      payload.append(static_cast<const char*>(msg.msg_iov[i].iov_base), msg.msg_iov[i].iov_len);
    }
    reports.push_back({arg, payload, result});
    if (count_ != nullptr) ++*count_;
  }
  std::vector<Report> reports;

 private:
  int* const count_;
};

sockaddr_in Loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback socket on a port from the tests' turn; `timeout_ms` > 0:
// blocking reads that give up after it, with room for a long burst.
int Bound(int timeout_ms = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | (timeout_ms > 0 ? 0 : SOCK_NONBLOCK), 0);
  const sockaddr_in a = Loopback(testing::FreeUdpPort());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  if (timeout_ms > 0) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int bytes = 2 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return fd;
}

int ConnectedTo(int receiver) {
  const int fd = Bound();
  const sockaddr_in to = Loopback(PortOf(receiver));
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// The next datagram at `fd` (blocking with a timeout), or "" when none came.
std::string Next(int fd) {
  std::string d(70000, '\0');
  const ssize_t n = ::recv(fd, d.data(), d.size(), 0);
  d.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return d;
}

class LoopSendTest : public ::testing::TestWithParam<IoBackend> {
 protected:
  void SetUp() override {
    std::string why;
    if (GetParam() == IoBackend::kUring && !UringAvailable(&why)) GTEST_SKIP() << why;
    loop_ = std::make_unique<EventLoop>(EventLoop::Polling::kWhenItPays, GetParam());
  }

  // Waits (bounded) until `h` has `want` reports; returns how many it has.
  size_t ReportsOf(Recorder& h, size_t want) {
    size_t n = 0;
    Eventually([&] {
      loop_->RunAndWait([&] { n = h.reports.size(); });
      return n >= want;
    });
    return n;
  }

  std::unique_ptr<EventLoop> loop_;
};

INSTANTIATE_TEST_SUITE_P(Backends, LoopSendTest,
                         ::testing::Values(IoBackend::kEpoll, IoBackend::kUring),
                         [](const auto& p) { return IoBackendName(p.param); });

// Many more sends in one round than the io_uring loop has send buffers:
// the first fill the pool, the rest leave directly after them. Every
// datagram arrives once and in order, and each is reported once with what
// was sent (the direct ones' outcomes come first).
TEST_P(LoopSendTest, SendsBeyondThePoolLeaveInOrderAndAreEachReportedOnce) {
  struct Case {
    const char* name;
    bool messages;  // SendMessages on an unconnected socket, in runs of 50
    int count;
  };
  const Case cases[] = {{"one connected", false, 1},
                        {"connected, past the pool", false, 600},
                        {"messages, past the pool", true, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int receiver = Bound(/*timeout_ms=*/2000);
    const int sender = c.messages ? Bound() : ConnectedTo(receiver);
    Recorder h;
    std::vector<std::string> sent;
    for (int i = 0; i < c.count; ++i) sent.push_back("datagram " + std::to_string(i));
    EventLoop::Token token = 0;
    loop_->RunAndWait([&] {
      token = loop_->Watch(sender, &h, 7);
      const sockaddr_in to = Loopback(PortOf(receiver));
      for (int first = 0; first < c.count;) {
        if (!c.messages) {
          // One buffer for all, as the relay wraps every datagram into one.
          std::string scratch = sent[static_cast<size_t>(first)];
          loop_->SendConnected(sender, token, scratch.data(), scratch.size());
          scratch.assign(scratch.size(), '#');
          ++first;
          continue;
        }
        const int n = std::min(50, c.count - first);
        std::vector<mmsghdr> msgs(static_cast<size_t>(n));
        std::vector<iovec> iov(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) {
          std::string& d = sent[static_cast<size_t>(first + k)];
          iov[k] = {d.data(), d.size()};
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
          msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
          msgs[k].msg_hdr.msg_namelen = sizeof to;
        }
        loop_->SendMessages(sender, token, msgs.data(), msgs.size());
        // What the messages referred to may be reused at once.
        for (int k = 0; k < n; ++k) iov[k].iov_base = nullptr;
        first += n;
      }
    });
    for (int i = 0; i < c.count; ++i) ASSERT_EQ(Next(receiver), sent[i]) << i;
    EXPECT_EQ(ReportsOf(h, sent.size()), sent.size());
    loop_->RunAndWait([&] {
      std::multiset<std::string> reported;
      for (const Report& r : h.reports) {
        EXPECT_EQ(r.arg, 7u);
        EXPECT_EQ(r.result, static_cast<ssize_t>(r.payload.size())) << r.payload;
        reported.insert(r.payload);
      }
      EXPECT_EQ(reported, std::multiset<std::string>(sent.begin(), sent.end()));
      loop_->Unwatch(sender, token);
    });
    ::close(sender);
    ::close(receiver);
  }
}

// Sends made just before their socket is unwatched and closed still leave,
// but their outcome reaches no handler once the watch is gone: not the
// freed one, and not the next watch, which takes the same slot. On epoll
// the outcome is known before the unwatch.
TEST_P(LoopSendTest, AnOutcomeAfterUnwatchReachesNoHandler) {
  const int receiver = Bound(/*timeout_ms=*/2000);
  int reportsToGone = 0;
  auto gone = std::make_unique<Recorder>(&reportsToGone);
  Recorder next;
  const int other = Bound();
  EventLoop::Token token = 0, nextToken = 0;
  loop_->RunAndWait([&] {
    const int sender = ConnectedTo(receiver);
    token = loop_->Watch(sender, gone.get(), 1);
    for (const char* d : {"a", "b", "c"}) loop_->SendConnected(sender, token, d, 1);
    loop_->Unwatch(sender, token);
    ::close(sender);
    gone.reset();
    nextToken = loop_->Watch(other, &next, 2);
  });
  for (const char* d : {"a", "b", "c"}) EXPECT_EQ(Next(receiver), d);
  for (int round = 0; round < 5; ++round) loop_->RunAndWait([] {});
  loop_->RunAndWait([&] {
    EXPECT_TRUE(next.reports.empty());
    loop_->Unwatch(other, nextToken);
  });
  EXPECT_EQ(reportsToGone, GetParam() == IoBackend::kEpoll ? 3 : 0);
  ::close(other);
  ::close(receiver);
}

// A send that fails is reported once with its error, though a datagram
// too large (EMSGSIZE, also what an ICMP "packet too big" gives) is tried
// twice on a connected socket; the socket goes on working.
TEST_P(LoopSendTest, AFailedSendIsReportedOnceWithItsError) {
  for (const bool messages : {false, true}) {
    SCOPED_TRACE(messages ? "messages" : "connected");
    const int receiver = Bound(/*timeout_ms=*/2000);
    const int sender = messages ? Bound() : ConnectedTo(receiver);
    const sockaddr_in to = Loopback(PortOf(receiver));
    Recorder h;
    const std::string tooLarge(65508, 'x');  // over IPv4's largest UDP payload
    const std::string fine = "fine";
    EventLoop::Token token = 0;
    loop_->RunAndWait([&] {
      token = loop_->Watch(sender, &h, 3);
      for (const std::string* d : {&tooLarge, &fine}) {
        if (!messages) {
          loop_->SendConnected(sender, token, d->data(), d->size());
          continue;
        }
        iovec iov{const_cast<char*>(d->data()), d->size()};
        mmsghdr m{};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
        m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        m.msg_hdr.msg_namelen = sizeof to;
        loop_->SendMessages(sender, token, &m, 1);
      }
    });
    EXPECT_EQ(Next(receiver), fine);
    ASSERT_EQ(ReportsOf(h, 2), 2u);
    for (int round = 0; round < 3; ++round) loop_->RunAndWait([] {});
    loop_->RunAndWait([&] {
      ASSERT_EQ(h.reports.size(), 2u);
      // A send made again comes after those given after it.
      for (const Report& r : h.reports) {
        EXPECT_EQ(r.result, r.payload == fine ? static_cast<ssize_t>(fine.size()) : -EMSGSIZE);
        EXPECT_TRUE(r.payload == fine || r.payload == tooLarge);
      }
      EXPECT_NE(h.reports[0].payload, h.reports[1].payload);
      loop_->Unwatch(sender, token);
    });
    ::close(sender);
    ::close(receiver);
  }
}

// An ICMP error about an earlier datagram, pending on a connected socket,
// fails the next send: that send is made again, so the datagram arrives
// and is reported once as sent.
TEST_P(LoopSendTest, AnErrorAboutAnEarlierDatagramCostsNoDatagram) {
  if (!testing::CanForgeIcmp()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  const int receiver = Bound(/*timeout_ms=*/2000);
  const int sender = ConnectedTo(receiver);
  Recorder h;
  EventLoop::Token token = 0;
  loop_->RunAndWait([&] {
    token = loop_->Watch(sender, &h, 5);
    loop_->SendConnected(sender, token, "one", 3);
  });
  ASSERT_EQ(Next(receiver), "one");
  ASSERT_TRUE(testing::ForgeIcmpError("127.0.0.1", PortOf(sender), "127.0.0.1", PortOf(receiver),
                                      3, 3));  // port unreachable
  pollfd p{sender, 0, 0};
  for (int i = 0; i < 50 && (p.revents & POLLERR) == 0; ++i) ::poll(&p, 1, 100);
  ASSERT_NE(p.revents & POLLERR, 0) << "the error never reached the socket";
  loop_->RunAndWait([&] { loop_->SendConnected(sender, token, "two", 3); });
  EXPECT_EQ(Next(receiver), "two");
  ASSERT_EQ(ReportsOf(h, 2), 2u);
  loop_->RunAndWait([&] {
    ASSERT_EQ(h.reports.size(), 2u);
    EXPECT_EQ(h.reports[1].payload, "two");
    EXPECT_EQ(h.reports[1].result, 3);
    loop_->Unwatch(sender, token);
  });
  ::close(sender);
  ::close(receiver);
}

}  // namespace
}  // namespace zelvar::net
