// Resolution of the API's listen address from the bind host text.
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvar::http {
namespace {

// Turns the resolved socket address back into numeric text and stores its port in host byte order.
// Any family other than AF_INET is read as IPv6. The buffer starts zeroed, so a failed inet_ntop
// gives an empty string.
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
  // Wildcards take both families on one IPv6 socket where the host has
  // IPv6, and stay what they are where it has not.
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = probe >= 0;
  if (probe >= 0) close(probe);
  struct Case {
    const char* host;
    const char* address;
    bool dual_stack;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"0.0.0.0", v6 ? "::" : "0.0.0.0", v6},
      {"", v6 ? "::" : "0.0.0.0", v6},
      {"::", "::", v6},
      {"[::]", "::", v6},
      {"::1", "::1", false},
      {"[::1]", "::1", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ListenAddress address;
    ASSERT_TRUE(ResolveListenAddress(c.host, 8080, &address).ok());
    uint16_t port = 0;
    // Text also fills port, so this check has to come before the next one.
    EXPECT_EQ(Text(address, &port), c.address);
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(address.dual_stack, c.dual_stack);
  }
}

// Narrowed to uint16_t, -1 would become 65535 and 65536 would become 0, so the range must be
// checked on the wider value.
TEST(ListenAddressTest, RefusesPortsOutOfRange) {
  ListenAddress address;
  EXPECT_FALSE(ResolveListenAddress("127.0.0.1", -1, &address).ok());
  EXPECT_FALSE(ResolveListenAddress("127.0.0.1", 65536, &address).ok());
  EXPECT_TRUE(ResolveListenAddress("127.0.0.1", 65535, &address).ok());
}

}  // namespace
}  // namespace zelvar::http
