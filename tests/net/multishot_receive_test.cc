#include "net/multishot_receive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_ring.h"
#include "net/io_backend.h"
#include "support/net.h"

namespace zelvar::net {
namespace {

constexpr uint64_t kToken = 1ull << 32;

struct Got {
  std::string data;
  bool truncated = false;
  int fromPort = 0;
  bool timestamp = false;
};

// A ring, a buffer ring and one loopback socket received on with a
// multishot request; the sizes are what each case injects.
class MultishotReceiveTest : public ::testing::Test {
 protected:
  // `cq_entries` 0: sized to the buffers, as a loop sizes its ring.
  void Make(unsigned buffers, size_t buffer_size, unsigned cq_entries = 0,
            size_t control_len = 0) {
    std::string why;
    if (!UringAvailable(&why)) GTEST_SKIP() << why;
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = cq_entries > 0 ? cq_entries : CompletionEntriesFor(buffers);
    ASSERT_EQ(io_uring_queue_init_params(1, &ring_, &p), 0);
    ringUp_ = true;
    buffers_ = BufferRing::Create(&ring_, 7, buffers, buffer_size, &why);
    if (buffers_ == nullptr) GTEST_SKIP() << why;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd_, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr_.sin_port = htons(testing::FreeUdpPort());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    recv_ = std::make_unique<MultishotReceive>(fd_, buffers_.get(), control_len);
  }

  void TearDown() override { Reset(); }

  // Back to nothing made, for the next case.
  void Reset() {
    recv_.reset();
    buffers_.reset();
    if (ringUp_) io_uring_queue_exit(&ring_);
    ringUp_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int s : senders_) ::close(s);
    senders_.clear();
    addr_ = {};
    ended_ = outOfBuffers_ = sizesDiffer_ = 0;
  }

  // Sends `data` from sender `i` (made on first use); returns its port.
  int Send(size_t i, const std::string& data) {
    while (senders_.size() <= i) senders_.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(::sendto(senders_[i], data.data(), data.size(), 0,
                       reinterpret_cast<sockaddr*>(&addr_), sizeof addr_),
              static_cast<ssize_t>(data.size()));
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(senders_[i], reinterpret_cast<sockaddr*>(&me), &len);
    return ntohs(me.sin_port);
  }

  void Arm() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    ASSERT_NE(sqe, nullptr);
    recv_->Arm(sqe, kToken);
    ASSERT_EQ(io_uring_submit(&ring_), 1);
  }

  // Reaps until `want` datagrams came (at most 200 waits), recycling each
  // buffer after use and arming the request again whenever it ended, as
  // the loop does.
  std::vector<Got> Receive(size_t want) {
    std::vector<Got> got;
    for (int wait = 0; wait < 200 && got.size() < want; ++wait) {
      io_uring_cqe* cqe = nullptr;
      __kernel_timespec ts{0, 50000000};
      const int r = io_uring_wait_cqe_timeout(&ring_, &cqe, &ts);
      if (r == -ETIME) continue;
      if (r < 0) break;
      bool rearm = false;
      unsigned head, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        ReceivedDatagram d;
        const MultishotReceive::Result res = recv_->Read(*cqe, &d);
        if (res.datagram) {
          Got g;
          g.data.assign(reinterpret_cast<const char*>(d.data.data()), d.data.size());
          g.truncated = d.truncated;
          if (d.from != nullptr && d.from->sa_family == AF_INET) {
            g.fromPort = ntohs(reinterpret_cast<const sockaddr_in*>(d.from)->sin_port);
          }
          for (const cmsghdr* c = d.control; c != nullptr; c = recv_->NextControl(d, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec t;
              std::memcpy(&t, CMSG_DATA(c), sizeof t);
              g.timestamp = t.tv_sec > 0;
            }
          }
          got.push_back(g);
          // A datagram can be larger than a completion says it is: the
          // completion counts header, address and control room too.
          if (!d.data.empty()) sizesDiffer_ += cqe->res != static_cast<int>(d.data.size());
          buffers_->Recycle(res.buffer);
        }
        if (res.ended) {
          ++ended_;
          if (res.error == ENOBUFS) ++outOfBuffers_;
          rearm = true;
        }
      }
      io_uring_cq_advance(&ring_, seen);
      if (rearm) Arm();
    }
    return got;
  }

  io_uring ring_{};
  bool ringUp_ = false;
  std::unique_ptr<BufferRing> buffers_;
  std::unique_ptr<MultishotReceive> recv_;
  int fd_ = -1;
  sockaddr_in addr_{};
  std::vector<int> senders_;
  int ended_ = 0;
  int outOfBuffers_ = 0;
  int sizesDiffer_ = 0;
};

TEST_F(MultishotReceiveTest, EachDatagramComesWithItsSourceTrueLengthAndTruncation) {
  Make(8, 512);
  const size_t room = recv_->PayloadRoom();
  ASSERT_GT(room, 200u);
  const size_t sizes[] = {1, 64, room - 1, room, room + 1, 511};
  std::vector<int> ports;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ports.push_back(Send(i % 2, std::string(sizes[i], static_cast<char>('a' + i))));
  }
  Arm();
  const std::vector<Got> got = Receive(std::size(sizes));
  ASSERT_EQ(got.size(), std::size(sizes));
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t kept = std::min(sizes[i], room);
    EXPECT_EQ(got[i].data, std::string(kept, static_cast<char>('a' + i))) << sizes[i];
    EXPECT_EQ(got[i].truncated, sizes[i] > room) << sizes[i];
    EXPECT_EQ(got[i].fromPort, ports[i]) << sizes[i];
  }
  EXPECT_EQ(sizesDiffer_, static_cast<int>(got.size()));
  EXPECT_EQ(ended_, 0);  // enough buffers, a queue sized to them: one request serves all
}

// Faults a loop meets under a burst: the buffers run out, or the
// completion queue overflows. Either ends the multishot request; armed
// again, it goes on with the datagrams the socket kept, none lost and in
// order.
TEST_F(MultishotReceiveTest, AnEndedRequestArmedAgainLosesNothing) {
  struct Case {
    const char* fault;
    unsigned buffers;
    unsigned cqEntries;
  };
  const Case cases[] = {
      {"two buffers", 2, 0},
      {"completion queue of two", 64, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Reset();
    Make(c.buffers, 256, c.cqEntries);
    if (IsSkipped()) return;
    constexpr int kDatagrams = 24;
    for (int i = 0; i < kDatagrams; ++i) Send(0, "datagram " + std::to_string(i));
    Arm();
    const std::vector<Got> got = Receive(kDatagrams);
    ASSERT_EQ(got.size(), static_cast<size_t>(kDatagrams));
    for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(got[i].data, "datagram " + std::to_string(i));
    EXPECT_GE(ended_, 1);  // the fault happened and was recovered from
    if (c.buffers == 2) {
      EXPECT_GE(outOfBuffers_, 1);
    }
  }
}

// Buffers written ahead (Touch), and given back after that (Release),
// take datagrams as fresh ones do: whole, each in its own buffer, over
// more than a round of the ring.
TEST_F(MultishotReceiveTest, TouchedAndReleasedBuffersReceiveWholeDatagrams) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "touched, then released" : "touched");
    Reset();
    Make(16, 4352);
    if (IsSkipped()) return;
    buffers_->Touch();
    if (release) buffers_->Release();
    // Eight at a time, so that no request runs out of buffers.
    Arm();
    for (int round = 0; round < 5; ++round) {
      std::vector<std::string> sent;
      for (int i = 0; i < 8; ++i) {
        sent.push_back(std::string(3000 + static_cast<size_t>(round * 8 + i),
                                   static_cast<char>('a' + (round * 8 + i) % 26)));
        Send(0, sent.back());
      }
      const std::vector<Got> got = Receive(sent.size());
      ASSERT_EQ(got.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].data, sent[i]) << "datagram " << i;
    }
    EXPECT_EQ(ended_, 0);
  }
}

// The request's header template carries room for control messages: a
// receive time asked for with SO_TIMESTAMPNS arrives with every datagram.
TEST_F(MultishotReceiveTest, ControlMessagesArriveWithEachDatagram) {
  Make(8, 512, 0, CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t)));
  const int on = 1;
  ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
  for (int i = 0; i < 3; ++i) Send(0, "t" + std::to_string(i));
  Arm();
  const std::vector<Got> got = Receive(3);
  ASSERT_EQ(got.size(), 3u);
  for (const Got& g : got) {
    EXPECT_TRUE(g.timestamp) << g.data;
    EXPECT_FALSE(g.truncated);
  }
}

}  // namespace
}  // namespace zelvar::net
