// The destination a wildcard socket reports becomes the source of the
// answer: read from what the kernel wrote, and sent back through real
// loopback sockets of both families.
#include "net/packet_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/sockets.h"
#include "support/net.h"

namespace zelvar::net {
namespace {

std::string Text(const LocalAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) inet_ntop(AF_INET, &a.addr.s6_addr[12], text, sizeof text);
  if (a.family == AF_INET6) inet_ntop(AF_INET6, &a.addr, text, sizeof text);
  return text;
}

in6_addr V6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

in_addr V4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}

// The control room of a received message, its reports written as the
// kernel writes them.
struct Control {
  alignas(cmsghdr) unsigned char bytes[256] = {};
  size_t used = 0;

  void Add(int level, int type, const void* data, size_t len) {
    auto* c = reinterpret_cast<cmsghdr*>(bytes + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(c), data, len);
    used += CMSG_SPACE(len);
  }
  msghdr Msg() {
    msghdr m{};
    m.msg_control = used > 0 ? bytes : nullptr;
    m.msg_controllen = used;
    return m;
  }
};

// What is read from each kind of report: IPv4's own choice of source,
// IPv6's destination with its interface only where the address needs it,
// and nothing for destinations that cannot be a source or reports that
// are cut short.
TEST(PacketInfoTest, DestinationOfEachReport) {
  struct Case {
    const char* name;
    Control control;
    std::string want;  // "" for none
    uint32_t ifindex;
  };
  auto v4 = [](const char* header_dst, const char* spec_dst) {
    in_pktinfo p{};
    p.ipi_ifindex = 3;
    p.ipi_addr = V4(header_dst);
    p.ipi_spec_dst = V4(spec_dst);
    Control c;
    c.Add(IPPROTO_IP, IP_PKTINFO, &p, sizeof p);
    return c;
  };
  auto v6 = [](const char* dst) {
    in6_pktinfo p{};
    p.ipi6_ifindex = 3;
    p.ipi6_addr = V6(dst);
    Control c;
    const uint32_t drops = 7;  // another report first, as the relay's sockets have
    c.Add(SOL_SOCKET, SO_RXQ_OVFL, &drops, sizeof drops);
    c.Add(IPPROTO_IPV6, IPV6_PKTINFO, &p, sizeof p);
    return c;
  };
  Case cases[] = {
      {"IPv4 unicast", v4("127.0.0.2", "127.0.0.2"), "127.0.0.2", 0},
      {"IPv4 broadcast: the interface's address", v4("10.0.0.255", "10.0.0.1"), "10.0.0.1", 0},
      {"IPv6 global", v6("2001:db8::5"), "2001:db8::5", 0},
      {"IPv6 link-local keeps its interface", v6("fe80::5"), "fe80::5", 3},
      {"IPv4-mapped", v6("::ffff:127.0.0.2"), "::ffff:127.0.0.2", 0},
      {"IPv6 multicast", v6("ff02::1"), "", 0},
      {"IPv4-mapped multicast", v6("::ffff:239.1.2.3"), "", 0},
      {"IPv4-mapped broadcast", v6("::ffff:255.255.255.255"), "", 0},
      {"no report", Control{}, "", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalAddress got = DestinationOf(c.control.Msg());
    EXPECT_EQ(Text(got), c.want);
    EXPECT_EQ(got.empty(), c.want.empty());
    EXPECT_EQ(got.ifindex, c.ifindex);
  }

  // A report shorter than its kind is ignored rather than read past.
  Control cut = v6("2001:db8::5");
  auto* last = reinterpret_cast<cmsghdr*>(cut.bytes + CMSG_SPACE(sizeof(uint32_t)));
  last->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo) - 1);
  EXPECT_TRUE(DestinationOf(cut.Msg()).empty());
  EXPECT_EQ(WriteSource(LocalAddress{}, reinterpret_cast<cmsghdr*>(cut.bytes)), 0u);
}

// A client sends to one of the host's addresses on a wildcard socket of
// either family; the answer, sent with the source read from the report,
// leaves from that address. IPv6 loopback has only ::1, so there it shows
// that the report is read and the answer arrives.
TEST(PacketInfoTest, AnswersLeaveFromTheAddressTheClientSentTo) {
  struct Case {
    int family;  // of the wildcard socket (AF_INET6: dual-stack)
    const char* client;
    const char* to;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1", "127.0.0.2"},
      {AF_INET6, "127.0.0.1", "127.0.0.3"},
      {AF_INET6, "::1", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " to " + c.to);
    const uint16_t port = testing::FreeUdpPort();
    const int fd = OpenUdp(c.family, /*blocking=*/true);
    ASSERT_GE(fd, 0);
    if (c.family == AF_INET6) {
      ASSERT_EQ(SetV6Only(fd, false), 0);
    }
    ASSERT_EQ(ReportDestination(fd, c.family), 0);
    ASSERT_EQ(BindTo(fd, UdpAddress::Wildcard(c.family, port), c.family), 0);

    testing::UdpSocket client(c.client);
    ASSERT_TRUE(client.SendTo("ask", c.to, port));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char data[16];
    iovec iov{data, sizeof data};
    sockaddr_storage from{};
    PacketInfo room;
    msghdr in{};
    in.msg_name = &from;
    in.msg_namelen = sizeof from;
    in.msg_iov = &iov;
    in.msg_iovlen = 1;
    in.msg_control = room.bytes;
    in.msg_controllen = sizeof room.bytes;
    ASSERT_EQ(recvmsg(fd, &in, 0), 3);
    iov.iov_len = 3;

    PacketInfo source;
    msghdr out{};
    out.msg_name = &from;
    out.msg_namelen = in.msg_namelen;
    out.msg_iov = &iov;
    out.msg_iovlen = 1;
    out.msg_control = source.bytes;
    out.msg_controllen = AnswerFrom(in, &source);
    ASSERT_NE(out.msg_controllen, 0u);
    ASSERT_EQ(sendmsg(fd, &out, 0), 3);
    auto got = client.Receive(std::chrono::seconds(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from_ip, c.to);
    EXPECT_EQ(got->from_port, port);
    ::close(fd);
  }
}

}  // namespace
}  // namespace zelvar::net
