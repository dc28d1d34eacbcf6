// IP prefixes for allowSources and denySources: what reads, what is
// refused and what a prefix contains.
#include "net/cidr.h"

#include <gtest/gtest.h>

#include <string>

#include "net/udp_address.h"

namespace zelvar::net {
namespace {

// Parses both texts and tests the address in its 16-byte form, the one form in which IPv4 and IPv6
// are compared. The port in `hostport` plays no part in the match. ASSERT macros need a void
// function, so a text that fails to parse is recorded as a failure and the call still returns a
// result.
bool Contains(const char* prefix, const char* hostport) {
  Cidr c;
  EXPECT_TRUE(ParseCidr(prefix, &c).ok()) << prefix;
  UdpAddress a;
  EXPECT_TRUE(UdpAddress::Resolve(hostport, &a).ok()) << hostport;
  uint8_t ip[16];
  a.Ip16(ip);
  return c.Contains(ip);
}

TEST(CidrTest, MatchesTheAddressesOfItsPrefix) {
  struct Case {
    const char* prefix;
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2:1", true},
      {"10.0.0.0/8", "11.0.0.0:1", false},
      {"192.168.1.0/24", "192.168.1.77:1", true},
      {"192.168.1.0/24", "192.168.2.1:1", false},
      {"127.0.0.5", "127.0.0.5:9", true},  // a bare address is one host
      {"127.0.0.5", "127.0.0.6:9", false},
      {"127.0.0.4/31", "127.0.0.5:9", true},  // a length that splits a byte
      {"127.0.0.4/31", "127.0.0.6:9", false},
      {"0.0.0.0/0", "203.0.113.9:1", true},
      {"0.0.0.0/0", "[2001:db8::1]:1", false},  // IPv4 prefixes hold no IPv6 address
      {"2001:db8::/32", "[2001:db8:ffff::1]:1", true},
      {"2001:db8::/32", "[2001:db9::1]:1", false},
      {"::/0", "[::1]:1", true},
      {"::1", "[::1]:1", true},
      {"::ffff:0:0/96", "10.1.1.1:1", true},  // IPv4 seen as IPv4-mapped
      {"2001:db8::/127", "[2001:db8::1]:1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Contains(c.prefix, c.address), c.in) << c.prefix << " " << c.address;
  }
}

TEST(CidrTest, RefusesWhatIsNoPrefix) {
  const char* bad[] = {
      "",
      "/8",
      "10.0.0.0/",
      "10.0.0.0/33",
      "10.0.0.0/-1",
      "10.0.0.0/+8",
      "10.0.0.0/8/8",
      "10.0.0/8",
      "10.1.2.3/8",
      "256.0.0.0/8",
      "::/129",
      "2001:db8::1/32",
      "[::1]",
      "fe80::1%eth0",
      "host.example",
      "10.0.0.0/0008",
      "10.0.0.0 /8",
      " 10.0.0.0/8",
      "10.0.0.0/8 ",
      "::1/1x",
      "2001:db8::/032x",
      "1111111111111111111111111111111111111111111111111111111111111111/8",
  };
  for (const char* text : bad) {
    Cidr c;
    Status st = ParseCidr(text, &c);
    EXPECT_FALSE(st.ok()) << "\"" << text << "\"";
    // Each refusal, even of the empty text, must carry a message with a double quote in it.
    EXPECT_NE(st.message().find('"'), std::string::npos) << st.message();
  }
  // A NUL must not cut the address short (found by fuzzing).
  Cidr c;
  // The explicit length 14 counts nine address characters, the NUL and "junk"; a plain literal
  // would end at the NUL and parse as a valid host.
  EXPECT_FALSE(ParseCidr(std::string_view("127.0.0.1\0junk", 14), &c).ok());
  EXPECT_FALSE(ParseCidr(std::string_view("10.0.0.0\0/8", 11), &c).ok());
}

TEST(CidrTest, AListMatchesAnyOfItsPrefixes) {
  CidrList list;
  EXPECT_TRUE(list.empty());
  for (const char* p : {"10.0.0.0/8", "2001:db8::/48"}) {
    Cidr c;
    ASSERT_TRUE(ParseCidr(p, &c).ok());
    list.Add(c);
  }
  // The /48 covers 2001:db8:0, so the fourth group, 1, is free to differ.
  for (const char* a : {"10.1.2.3:1", "[2001:db8:0:1::5]:1"}) {
    UdpAddress addr;
    ASSERT_TRUE(UdpAddress::Resolve(a, &addr).ok());
    uint8_t ip[16];
    addr.Ip16(ip);
    EXPECT_TRUE(list.Contains(ip)) << a;
  }
  UdpAddress other;
  ASSERT_TRUE(UdpAddress::Resolve("172.16.0.1:1", &other).ok());
  uint8_t ip[16];
  other.Ip16(ip);
  EXPECT_FALSE(list.Contains(ip));
}

}  // namespace
}  // namespace zelvar::net
