// ClientKey: addresses that differ only where their parts used to overlap
// in the hash (the port against the upper bytes of the IP, IPv4 against
// IPv6) get different keys and different hashes; the same address written
// twice gets the same.
#include "net/client_key.h"

#include <gtest/gtest.h>

#include <string>

#include "net/udp_address.h"

namespace zelvar::net {
namespace {

ClientKey KeyOf(const std::string& text) {
  UdpAddress addr;
  EXPECT_TRUE(UdpAddress::Resolve(text, &addr).ok()) << text;
  return ClientKey::Of(addr);
}

TEST(ClientKeyTest, DistinctAddressesHashApart) {
  const struct {
    const char* a;
    const char* b;
  } pairs[] = {
      {"1.2.3.4:1000", "2.2.3.4:999"},
      {"127.0.0.1:1", "127.0.0.1:2"},
      {"10.0.0.1:5000", "10.0.0.2:5000"},
      {"[::1]:7000", "127.0.0.1:7000"},
      {"[2001:db8::1]:80", "[2001:db8::1:0]:80"},
  };
  for (const auto& p : pairs) {
    const ClientKey a = KeyOf(p.a), b = KeyOf(p.b);
    EXPECT_FALSE(a == b) << p.a << " " << p.b;
    EXPECT_NE(ClientKeyHash()(a), ClientKeyHash()(b)) << p.a << " " << p.b;
  }
  EXPECT_TRUE(KeyOf("1.2.3.4:1000") == KeyOf("1.2.3.4:1000"));
  EXPECT_EQ(ClientKeyHash()(KeyOf("[::1]:9")), ClientKeyHash()(KeyOf("[::1]:9")));
}

}  // namespace
}  // namespace zelvar::net
