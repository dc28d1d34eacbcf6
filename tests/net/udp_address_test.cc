/*
 * Pins down how address text becomes a UDP endpoint and back. Tables of inputs go through Resolve,
 * which fills an address and returns a Status, and are compared with the exact text or error
 * expected. The last test compares endpoints across address families and converts them to and from
 * socket structures.
 */
#include "net/udp_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace zelvar::net {
namespace {

TEST(UdpAddressTest, ResolvesLiteralsAndFormatsThemBack) {
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"[::1]:5000", "[::1]:5000"},
      {"[::ffff:10.0.0.1]:7", "10.0.0.1:7"},  // IPv4-mapped prints as IPv4
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
      {"localhost:80", "127.0.0.1:80"},       // first IPv4 address of a name
      {":9", "0.0.0.0:9"},
  };
  for (const auto& c : cases) {
    UdpAddress a;
    Status st = UdpAddress::Resolve(c.in, &a);
    // Stops at the first failure, since the text of an unresolved address would say nothing about
    // formatting.
    ASSERT_TRUE(st.ok()) << c.in << ": " << st.message();
    EXPECT_EQ(a.String(), c.text);
  }
}

TEST(UdpAddressTest, RefusesMalformedTexts) {
  // A label above 63 bytes fits in no name server query: the lookup fails
  // on this machine, without asking the network.
  const std::string missing = std::string(64, 'x') + ".invalid";
  struct Case {
    std::string in;
    // Compared whole: address errors quote the full input, while a failed lookup names the host
    // without its ":1".
    std::string message;
  } cases[] = {
      {"::1:5000", "address ::1:5000: too many colons in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:-1", "address 127.0.0.1:-1: invalid port"},
      {"[::1:5000", "address [::1:5000: missing ']' in address"},
      {missing + ":1", "lookup " + missing + ": no such host"},
  };
  for (const auto& c : cases) {
    UdpAddress a;
    Status st = UdpAddress::Resolve(c.in, &a);
    EXPECT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.message(), c.message);
  }
}

TEST(UdpAddressTest, IPv4AndItsMappedFormAreTheSameEndpoint) {
  // empty is never resolved, so it stands for a default-constructed address.
  UdpAddress v4, mapped, other_port, empty;
  ASSERT_TRUE(UdpAddress::Resolve("10.1.2.3:99", &v4).ok());
  ASSERT_TRUE(UdpAddress::Resolve("[::ffff:10.1.2.3]:99", &mapped).ok());
  ASSERT_TRUE(UdpAddress::Resolve("10.1.2.3:98", &other_port).ok());
  EXPECT_TRUE(v4.SameEndpoint(mapped));
  // Asked both ways round, so the comparison must be symmetric.
  EXPECT_TRUE(mapped.SameEndpoint(v4));
  EXPECT_FALSE(v4.SameEndpoint(other_port));
  EXPECT_FALSE(v4.SameEndpoint(empty));
  EXPECT_EQ(empty.String(), "");

  sockaddr_storage ss;
  // The returned length must be right before ss is read back below.
  ASSERT_EQ(v4.ToSockaddr(AF_INET6, &ss), sizeof(sockaddr_in6));
  EXPECT_TRUE(UdpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6))
                  .SameEndpoint(v4));
  UdpAddress v6;
  ASSERT_TRUE(UdpAddress::Resolve("[::1]:1", &v6).ok());
  // ::1 is not an IPv4-mapped address, so it has no AF_INET form and the length is 0.
  EXPECT_EQ(v6.ToSockaddr(AF_INET, &ss), 0u);  // not reachable from an IPv4 socket
}

}  // namespace
}  // namespace zelvar::net
