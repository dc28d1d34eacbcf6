// The handover channel over a real socket pair: descriptors arrive as the
// same open sockets, close-on-exec; waits end at their deadline; a message
// over the limits or one that does not decode is refused with its
// descriptors closed; only a sequenced-packet local socket is taken as an
// inherited end.
#include "upgrade/handover_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/clock.h"

namespace zelvar::upgrade {
namespace {

int64_t Soon() { return net::MonotonicNanos() + 2'000'000'000; }

// The count takes in the entries for the directory itself, its parent and the descriptor opendir
// uses. That surplus is the same each time, so a result means something only when compared with
// another one.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// A socket keeps its inode whichever descriptor refers to it, so two numbers with equal inodes
// name the same open socket.
ino_t Inode(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

struct Channels : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(HandoverChannel::Pair(&oldEnd, &newEnd).ok()); }
  HandoverChannel oldEnd, newEnd;
};

TEST_F(Channels, SocketsArriveAsTheSameOpenSockets) {
  // More than one message's worth, so the split is crossed too.
  std::vector<int> sent;
  std::vector<Record> records{Hello{static_cast<uint32_t>(getpid())}};
  // Linux passes at most 253 descriptors in one message, so 300 listeners need at least two.
  for (uint32_t i = 0; i < 300; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sent.push_back(fd);
    records.push_back(ListenerState{i, 0, fd});
  }
  records.push_back(StateEnd{1, 0, 300, 0});
  ASSERT_TRUE(oldEnd.SendRecords(records, Soon()).ok());

  std::vector<Record> got;
  // Each call appends to `got`, so the loop goes on until the closing record arrives; the empty
  // check comes first because back() needs an element.
  while (got.empty() || !std::holds_alternative<StateEnd>(got.back())) {
    const Status s = newEnd.ReceiveRecords(Soon(), &got);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  ASSERT_EQ(got.size(), records.size());
  EXPECT_EQ(std::get<Hello>(got[0]).pid, static_cast<uint32_t>(getpid()));
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& l = std::get<ListenerState>(got[i + 1]);
    EXPECT_EQ(l.proxy, i);
    // The sent descriptors are still open in this process, so the received ones must have other
    // numbers. Closing them before the receive would let the kernel hand the same numbers out
    // again.
    EXPECT_NE(l.fd, sent[i]);
    EXPECT_EQ(Inode(l.fd), Inode(sent[i]));
    // Close-on-exec belongs to the descriptor, not to the socket, so SOCK_CLOEXEC on the sender's
    // side does not carry over and the receiving side has to set it.
    EXPECT_EQ(fcntl(l.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  CloseDescriptors(got);
  for (int fd : sent) close(fd);
}

TEST_F(Channels, WaitsEndAtTheirDeadline) {
  Message m;
  const Status s = newEnd.Receive(net::MonotonicNanos() + 20'000'000, &m);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("timed out"), std::string::npos) << s.message();

  // A peer that never reads: sends fail at the deadline instead of blocking.
  Message big;
  big.bytes.assign(kMaxMessageBytes, 0);
  Status sent;
  // Each send gets its own 20 ms. Sends succeed while the socket buffer has room, and the first
  // one that finds it full until its deadline ends the loop; the bound of 1000 keeps the test
  // finite if none fails.
  for (int i = 0; i < 1000 && sent.ok(); ++i) {
    sent = oldEnd.Send(big, net::MonotonicNanos() + 20'000'000);
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.message().find("timed out"), std::string::npos) << sent.message();
}

TEST_F(Channels, ClosedPeerIsAnError) {
  oldEnd.Close();
  std::vector<Record> got;
  const Status s = newEnd.ReceiveRecords(Soon(), &got);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("closed"), std::string::npos) << s.message();
}

TEST_F(Channels, RefusedMessagesLeaveNoDescriptorOpen) {
  const size_t before = OpenDescriptors();
  struct Case {
    const char* name;
    size_t bytes;        // raw bytes sent, beyond a valid header when `header`
    bool header;
    const char* error;
  };
  const Case cases[] = {
      {"over the size bound", kMaxMessageBytes + 1, false, "over its limits"},
      {"garbage with descriptors", 40, false, "not a handover message"},
      {"records that do not decode", 40, true, "record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    if (c.header) m = MessageBuilder().Finish()[0];
    m.bytes.resize(m.bytes.size() + c.bytes, 0xee);
    for (int i = 0; i < 3; ++i) m.fds.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Sent raw: Send itself keeps to the limits.
    iovec iov{m.bytes.data(), m.bytes.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    auto* cm = reinterpret_cast<cmsghdr*>(control);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: for three descriptors on
    // 64-bit Linux that is 32 bytes of buffer and a length of 28.
    cm->cmsg_len = CMSG_LEN(3 * sizeof(int));
    std::memcpy(CMSG_DATA(cm), m.fds.data(), 3 * sizeof(int));
    ASSERT_EQ(sendmsg(oldEnd.fd(), &msg, 0), static_cast<ssize_t>(m.bytes.size()));
    // The message in flight holds its own references to the sockets, so closing these copies does
    // not disturb the transfer. The count below needs it: anything above `before` was then left
    // open by the receiver.
    for (int fd : m.fds) close(fd);

    std::vector<Record> got;
    const Status s = newEnd.ReceiveRecords(Soon(), &got);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(OpenDescriptors(), before);
  }
  // The channel goes on after a refusal.
  ASSERT_TRUE(oldEnd.SendRecords({Ready{}}, Soon()).ok());
  std::vector<Record> got;
  ASSERT_TRUE(newEnd.ReceiveRecords(Soon(), &got).ok());
  EXPECT_TRUE(got.size() == 1 && std::holds_alternative<Ready>(got[0]));
}

TEST(HandoverChannelInherited, TakesOnlyAHandoverSocket) {
  HandoverChannel a, b;
  ASSERT_TRUE(HandoverChannel::Pair(&a, &b).ok());
  ASSERT_TRUE(a.KeepAcrossExec().ok());
  EXPECT_EQ(fcntl(a.fd(), F_GETFD) & FD_CLOEXEC, 0);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  // The near misses are built from a descriptor that would be accepted: if it is 5, "5x" and " 5"
  // would both pass a lenient parser such as atoi.
  const std::string aText = std::to_string(a.fd());
  struct Case {
    std::string value;
    bool ok;
  };
  // The good value comes last because accepting it moves ownership of the descriptor away from
  // `a`.
  const Case cases[] = {
      {"", false},     {"x", false},
      {"-1", false},   {aText + "x", false},
      {" " + aText, false}, {"99999999999", false},
      {"1000000", false},  // not open
      {std::to_string(udp), false},
      {std::to_string(stream[0]), false},
      {aText, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HandoverChannel got;
    const int raw = a.fd();
    const Status s = HandoverChannel::Inherited(c.value.c_str(), &got);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (c.ok) {
      EXPECT_EQ(got.fd(), raw);
      EXPECT_EQ(fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      a.Release();  // `got` owns it now
    }
  }
  // getenv gives null for an unset variable, so a null value has to be refused, and before the
  // null output is touched.
  EXPECT_FALSE(HandoverChannel::Inherited(nullptr, nullptr).ok());
  close(udp);
  close(stream[0]);
  close(stream[1]);
}

}  // namespace
}  // namespace zelvar::upgrade
