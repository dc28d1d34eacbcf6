// ICMP errors on connected UDP sockets: each error the kernel derives from
// an ICMP message is recognised, leaves the socket working, and does not
// cost the next datagram sent.
#include "net/icmp_errors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "net/sockets.h"
#include "support/icmp.h"
#include "support/net.h"

namespace zelvar::net {
namespace {

// A UDP socket connected from `ip` to `ip`:`port`.
int ConnectedSocket(const std::string& ip, uint16_t port) {
  sockaddr_storage to{};
  socklen_t len;
  if (ip.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
    len = sizeof *v6;
  }
  const int fd = OpenUdp(to.ss_family);
  if (fd < 0 || ConnectTo(fd, to, len) != 0) return -1;
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return UdpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), len).port();
}

// Waits (at most 5 s) until an error is pending on `fd`.
bool ErrorPending(int fd) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 5000) == 1 && (p.revents & POLLERR) != 0;
}

struct ForgedCase {
  const char* ip;
  uint8_t type, code;
  int err;
};

class IcmpErrorTest : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(IcmpErrorTest, IsRecognisedAndTheSocketKeepsWorking) {
  if (!testing::CanForgeIcmp()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  const ForgedCase& c = GetParam();
  testing::UdpSocket peer(c.ip);
  const int fd = ConnectedSocket(c.ip, peer.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::ForgeIcmpError(c.ip, LocalPort(fd), c.ip, peer.port(), c.type, c.code));
  ASSERT_TRUE(ErrorPending(fd));
  char buf[64];
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, c.err) << std::strerror(errno);
  EXPECT_TRUE(IsIcmpError(c.err));

  // The error was about an earlier datagram: the socket still receives.
  ASSERT_TRUE(peer.SendTo("still here", c.ip, LocalPort(fd)));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "still here");
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    ForgedOnLoopback, IcmpErrorTest,
    ::testing::Values(ForgedCase{"127.0.0.1", 3, 3, ECONNREFUSED},   // port unreachable
                      ForgedCase{"127.0.0.1", 3, 13, EHOSTUNREACH},  // administratively filtered
                      ForgedCase{"127.0.0.1", 3, 6, ENETUNREACH},    // network unknown
                      ForgedCase{"127.0.0.1", 3, 7, EHOSTDOWN},      // host unknown
                      ForgedCase{"127.0.0.1", 3, 8, ENONET},         // host isolated
                      ForgedCase{"127.0.0.1", 3, 2, ENOPROTOOPT},    // protocol unreachable
                      ForgedCase{"127.0.0.1", 12, 0, EPROTO},        // parameter problem
                      ForgedCase{"::1", 1, 1, EACCES},               // administratively prohibited
                      ForgedCase{"::1", 1, 4, ECONNREFUSED},         // port unreachable
                      ForgedCase{"::1", 4, 0, EPROTO}));             // parameter problem

TEST(IcmpErrors, OtherErrorsAreNotIcmpErrors) {
  for (int err : {0, EAGAIN, EINTR, EBADF, ENOMEM, EINVAL, ENOTCONN}) {
    EXPECT_FALSE(IsIcmpError(err)) << std::strerror(err);
  }
}

// A send that meets a pending error is refused and takes the error with
// it; SendConnected sends again, so that the datagram still leaves.
TEST(SendConnected, SendsAgainPastAPendingError) {
  const uint16_t port = testing::FreeUdpPort();
  // Nothing listens yet: both sockets get "port unreachable" back.
  const int plain = ConnectedSocket("127.0.0.1", port);
  const int retrying = ConnectedSocket("127.0.0.1", port);
  ASSERT_GE(plain, 0);
  ASSERT_GE(retrying, 0);
  ASSERT_EQ(send(plain, "lost", 4, 0), 4);
  ASSERT_EQ(send(retrying, "lost", 4, 0), 4);
  ASSERT_TRUE(ErrorPending(plain));
  ASSERT_TRUE(ErrorPending(retrying));

  testing::UdpSocket server("127.0.0.1", port);
  EXPECT_EQ(send(plain, "plain", 5, 0), -1);  // a single send loses its datagram
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(SendConnected(retrying, "retried", 7), 7);
  auto got = server.Receive(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "retried");
  EXPECT_FALSE(server.Receive(std::chrono::milliseconds(100)));
  close(plain);
  close(retrying);
}

}  // namespace
}  // namespace zelvar::net
