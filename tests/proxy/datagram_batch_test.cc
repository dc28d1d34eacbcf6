// DatagramBatch reading a socket itself (recvmmsg, as on epoll) and taking
// what the io_uring loop received ahead (a receive watch's queue) must
// give the relay the same thing: payload, cut and truncation, source,
// arrival time, receive errors.
#include "proxy/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "net/clock.h"
#include "net/io_backend.h"
#include "net/poller.h"
#include "net/receive_queue.h"
#include "net/sockets.h"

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
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "{" << r.result << ", " << r.data.size() << " bytes, truncated " << r.truncated
            << ", port " << r.fromPort << ", arrival " << r.arrival << "}";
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

int Bound(int port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const sockaddr_in a = Loopback(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// One socket read one way: by recvmmsg, or through a receive watch.
class Reader {
 public:
  explicit Reader(bool queued) : queued_(queued), fd_(Bound()) {
    net::ReportArrival(fd_);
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
        const sockaddr_in a = Loopback(Port(to->fd()));
        ASSERT_EQ(::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                           sizeof a),
                  static_cast<ssize_t>(size));
      }
      const Read want = direct.Next(answers);
      EXPECT_EQ(want.result, 1);
      EXPECT_EQ(want.truncated, size > kMaxLen);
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
    int peer = Bound();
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

}  // namespace
}  // namespace zelvar::proxy
