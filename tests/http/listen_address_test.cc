// Resolution of the API's listen address from the bind host text.
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace zelvar::http {
namespace {

// Turns the resolved socket address back into text and a host-order port, so that the rows can
// compare plain strings. The family picks the structure to read, since address and port are laid
// out differently for IPv4 and IPv6; anything but AF_INET is read as IPv6.
std::string Text(const ListenAddress& a, uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    *port = ntohs(in->sin_port);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    *port = ntohs(in6->sin6_port);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

TEST(ListenAddressTest, ResolvesHostTexts) {
  struct Case {
    const char* host;
    const char* address;
  };
  // Brackets around an IPv6 literal are dropped, and "localhost" must give the IPv4 loopback
  // address.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"", "0.0.0.0"},
      {"::1", "::1"},             {"[::1]", "::1"},       {"::", "::"},
      {"localhost", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ListenAddress address;
    ASSERT_TRUE(ResolveListenAddress(c.host, 8080, &address).ok());
    uint16_t port = 0;
    EXPECT_EQ(Text(address, &port), c.address);
    EXPECT_EQ(port, 8080);
  }
}

// The port arrives as a wider integer, and 65536 cut to 16 bits would become 0, so the range has
// to be checked before narrowing.
TEST(ListenAddressTest, RefusesPortsOutOfRange) {
  ListenAddress address;
  EXPECT_FALSE(ResolveListenAddress("127.0.0.1", -1, &address).ok());
  EXPECT_FALSE(ResolveListenAddress("127.0.0.1", 65536, &address).ok());
  EXPECT_TRUE(ResolveListenAddress("127.0.0.1", 65535, &address).ok());
}

}  // namespace
}  // namespace zelvar::http
