// The io_uring poller's receive watches, driven as the loop drives them:
// Wait, take the reported queues, Handled. The faults are the ones a busy
// loop meets: the buffer ring runs dry mid-burst, a socket is unwatched
// while its datagrams are queued or still on their way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/clock.h"
#include "net/io_backend.h"
#include "net/poller.h"
#include "net/receive_queue.h"
#include "net/sockets.h"
#include "support/net.h"

namespace zelvar::net {
namespace {

constexpr size_t kReceiveSize = 1500;

struct Socket {
  int fd = -1;
  sockaddr_in addr{};
};

class ReceiveWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!UringAvailable(&why)) GTEST_SKIP() << why;
    poller_ = NewUringPoller(&why, kBuffers);
    ASSERT_NE(poller_, nullptr) << why;
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    for (auto& [token, s] : open_) {
      if (poller_ != nullptr) poller_->Remove(s.fd, token);
      ::close(s.fd);
    }
    poller_.reset();
    if (sender_ >= 0) ::close(sender_);
  }

  // A loopback socket watched with AddReceive under `token`; skips where
  // the kernel gives no receive watches.
  Socket Open(uint64_t token) {
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    EXPECT_GE(s.fd, 0);
    s.addr.sin_family = AF_INET;
    s.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.addr.sin_port = htons(testing::FreeUdpPort());
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr), 0);
    ReportArrival(s.fd);
    EXPECT_TRUE(poller_->AddReceive(s.fd, token, kReceiveSize));
    open_.push_back({token, s});
    return s;
  }

  void Close(uint64_t token) {
    for (size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].first != token) continue;
      poller_->Remove(open_[i].second.fd, token);
      ::close(open_[i].second.fd);
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }

  void Send(const Socket& to, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      const std::string d = prefix + std::to_string(i);
      ASSERT_EQ(::sendto(sender_, d.data(), d.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr),
                static_cast<ssize_t>(d.size()));
    }
  }

  // Runs rounds as the loop does (at most 200, each waiting up to 50 ms)
  // until `want` datagrams were taken; each reported queue gives up to
  // `per_round` of them per round. Every token reported is recorded.
  std::vector<std::string> Receive(size_t want, size_t per_round = 1000) {
    std::vector<std::string> got;
    uint64_t tokens[64];
    for (int round = 0; round < 200 && got.size() < want; ++round) {
      poller_->ArmTimer(MonotonicNanos() + 50000000);
      const int n = poller_->Wait(true, tokens, 64);
      EXPECT_GE(n, 0);
      for (int i = 0; i < n; ++i) {
        if (tokens[i] == Poller::kTimerToken) continue;
        reported_.push_back(tokens[i]);
        ReceiveQueue* q = poller_->Received(tokens[i]);
        EXPECT_NE(q, nullptr);
        if (q == nullptr) continue;
        for (size_t k = 0; k < per_round && !q->empty(); ++k) {
          const ReceiveQueue::Datagram& d = q->Front();
          EXPECT_EQ(d.error, 0);
          got.emplace_back(reinterpret_cast<const char*>(d.data.data()), d.data.size());
          // The control messages are laid out as recvmsg leaves them.
          msghdr h{};
          h.msg_control = const_cast<uint8_t*>(d.control.data());
          h.msg_controllen = d.control.size();
          int64_t arrived = 0;
          if (ArrivalReported(h, &arrived) && arrived > 0) ++stamped_;
          q->Pop();
        }
        poller_->Handled(-1, tokens[i]);
      }
    }
    return got;
  }

  static constexpr unsigned kBuffers = 4;
  std::unique_ptr<Poller> poller_;
  int sender_ = -1;
  std::vector<std::pair<uint64_t, Socket>> open_;
  std::vector<uint64_t> reported_;
  size_t stamped_ = 0;
};

constexpr uint64_t kA = (1ull << 32) | 1;
constexpr uint64_t kB = (2ull << 32) | 2;

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

// A burst of many times the ring's buffers, taken slowly: the request runs
// out of buffers again and again and is armed again after each round;
// every datagram arrives once, in order, with its arrival time.
TEST_F(ReceiveWatchTest, OutOfBuffersMidBurstLosesNothing) {
  const Socket a = Open(kA);
  if (poller_->Received(kA) == nullptr) GTEST_SKIP() << "no multishot receive here";
  constexpr int kCount = 10 * kBuffers;
  Send(a, kCount, "burst ");
  EXPECT_EQ(Receive(kCount, /*per_round=*/1), Numbered("burst ", kCount));
  EXPECT_EQ(stamped_, static_cast<size_t>(kCount));
}

// A socket unwatched with datagrams queued, or still on their way to the
// ring, gives its buffers back: the next socket gets a burst larger than
// the ring, and the unwatched one is never reported again.
TEST_F(ReceiveWatchTest, UnwatchedWithDatagramsPendingGivesTheirBuffersBack) {
  struct Case {
    const char* when;
    bool waitFirst;  // queued by a round before the unwatch
  };
  const Case cases[] = {{"queued", true}, {"not yet reaped", false}};
  uint64_t b = kB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    const Socket a = Open(kA);
    if (poller_->Received(kA) == nullptr) GTEST_SKIP() << "no multishot receive here";
    Send(a, kBuffers, "a ");
    if (c.waitFirst) {
      uint64_t tokens[8];
      poller_->ArmTimer(MonotonicNanos() + 50000000);
      ASSERT_GE(poller_->Wait(true, tokens, 8), 1);
      ASSERT_EQ(poller_->Received(kA)->size(), size_t{kBuffers});
      Send(a, 2, "late ");  // completed in the kernel, not yet reaped
    }
    Close(kA);
    EXPECT_EQ(poller_->Received(kA), nullptr);
    reported_.clear();
    b += 1ull << 32;
    const Socket s = Open(b);
    Send(s, 3 * kBuffers, "b ");
    EXPECT_EQ(Receive(3 * kBuffers), Numbered("b ", 3 * kBuffers));
    for (uint64_t t : reported_) EXPECT_EQ(t, b);
    Close(b);
  }
}

// A receive size the ring's buffers cannot hold uncut keeps the readiness
// watch: no queue, the socket is reported readable.
TEST_F(ReceiveWatchTest, AReceiveSizeLargerThanABufferKeepsTheReadinessWatch) {
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  s.addr.sin_family = AF_INET;
  s.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.addr.sin_port = htons(testing::FreeUdpPort());
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr), 0);
  ASSERT_TRUE(poller_->AddReceive(s.fd, kA, 65535));
  open_.push_back({kA, s});
  EXPECT_EQ(poller_->Received(kA), nullptr);
  Send(s, 1, "x");
  uint64_t tokens[8];
  int n = 0;
  for (int round = 0; round < 20 && n == 0; ++round) {
    poller_->ArmTimer(MonotonicNanos() + 50000000);
    n = poller_->Wait(true, tokens, 8);
    if (n == 1 && tokens[0] == Poller::kTimerToken) n = 0;
  }
  ASSERT_EQ(n, 1);
  EXPECT_EQ(tokens[0], kA);
}

}  // namespace
}  // namespace zelvar::net
