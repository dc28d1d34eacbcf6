// The spread of a port's datagrams over a SO_REUSEPORT group: the kernel
// runs the program on real datagrams from loopback sources of both
// families, and each must reach the socket SpreadIndex names, none a socket
// that joined the group later.
#include "net/source_spread.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/sockets.h"
#include "support/net.h"

namespace zelvar::net {
namespace {

constexpr uint32_t kGroup = 4;

// A bound member of a group, closed with the test.
struct Member {
  int fd = -1;
  ~Member() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<Member> Join(const UdpAddress& at, int family) {
  auto m = std::make_unique<Member>();
  m->fd = OpenUdp(family);
  EXPECT_GE(m->fd, 0);
  if (family == AF_INET6) SetV6Only(m->fd, !at.is_unspecified());
  EXPECT_EQ(JoinReuseGroup(m->fd), 0);
  EXPECT_EQ(BindTo(m->fd, at, family), 0) << at.String();
  return m;
}

UdpAddress Addr(const std::string& text) {
  UdpAddress a;
  EXPECT_TRUE(UdpAddress::Resolve(text, &a).ok()) << text;
  return a;
}

TEST(SourceSpreadTest, EachSourceReachesTheSocketItsAddressNames) {
  struct Case {
    const char* name;
    std::string bind;  // the group's address, without the port
    int family;
    std::vector<std::string> sources;  // sending addresses
    std::string dest;                  // where they send
  };
  std::vector<std::string> v4;
  for (int i = 1; i <= 24; ++i) v4.push_back("127.0.0." + std::to_string(i));
  std::vector<std::string> v4AndV6 = v4;
  v4AndV6.push_back("::1");
  const Case cases[] = {
      {"IPv4", "127.0.0.1", AF_INET, v4, "127.0.0.1"},
      {"dual stack, IPv4 sources", "[::]", AF_INET6, v4, "127.0.0.1"},
      {"dual stack, IPv6 source", "[::]", AF_INET6, {"::1"}, "::1"},
      {"IPv6", "[::1]", AF_INET6, {"::1"}, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::FreeUdpPort();
    const UdpAddress at = Addr(c.bind + ":" + std::to_string(port));
    std::vector<std::unique_ptr<Member>> group;
    group.push_back(Join(at, c.family));
    ASSERT_EQ(SpreadBySource(group[0]->fd, kGroup), 0) << errno;
    for (uint32_t i = 1; i < kGroup; ++i) group.push_back(Join(at, c.family));
    // Same user, same port, same options: it joins, and gets nothing.
    group.push_back(Join(at, c.family));

    // From several ports of each address: the kernel's own choice would
    // spread those too.
    constexpr int kPorts = 4;
    constexpr int kEach = 2;
    std::vector<std::unique_ptr<testing::UdpSocket>> senders;
    for (const std::string& source : c.sources) {
      for (int p = 0; p < kPorts; ++p) {
        senders.push_back(std::make_unique<testing::UdpSocket>(source));
        for (int k = 0; k < kEach; ++k) {
          ASSERT_TRUE(senders.back()->SendTo(source, c.dest, port));
        }
      }
    }
    // Which member each source's datagrams reached.
    std::map<std::string, std::set<size_t>> reached;
    size_t got = 0;
    const size_t want = c.sources.size() * kPorts * kEach;
    for (int wait = 0; wait < 200 && got < want; ++wait) {
      std::vector<pollfd> fds;
      for (const auto& m : group) fds.push_back({m->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (size_t i = 0; i < group.size(); ++i) {
        char buf[64];
        ssize_t n;
        while ((n = ::recv(group[i]->fd, buf, sizeof buf, 0)) > 0) {
          reached[std::string(buf, static_cast<size_t>(n))].insert(i);
          ++got;
        }
      }
    }
    EXPECT_EQ(got, want);
    std::set<size_t> used;
    for (const std::string& source : c.sources) {
      SCOPED_TRACE(source);
      const std::string host = source.find(':') != std::string::npos ? "[" + source + "]" : source;
      const size_t expected = SpreadIndex(Addr(host + ":1"), kGroup);
      EXPECT_EQ(reached[source], (std::set<size_t>{expected}));
      used.insert(expected);
    }
    if (c.sources.size() > 1) {
      EXPECT_GE(used.size(), 3u);  // the sources are spread
    }
  }
}

TEST(SourceSpreadTest, AnIpv6SourceIsPlacedByItsSlash64) {
  const UdpAddress a = Addr("[2001:db8:1:2::1]:5");
  for (const char* other : {"[2001:db8:1:2::ffff]:9", "[2001:db8:1:2:8000::7]:1"}) {
    EXPECT_EQ(SpreadIndex(Addr(other), 1000), SpreadIndex(a, 1000)) << other;
  }
  std::set<uint32_t> indexes;
  for (int i = 0; i < 16; ++i) {
    indexes.insert(SpreadIndex(Addr("[2001:db8:1:" + std::to_string(i) + "::1]:5"), 1000));
  }
  EXPECT_GE(indexes.size(), 12u);
  EXPECT_EQ(SpreadIndex(Addr("[::ffff:10.0.0.1]:5"), 7), SpreadIndex(Addr("10.0.0.1:9"), 7));
  EXPECT_EQ(SpreadIndex(a, 1), 0u);
}

}  // namespace
}  // namespace zelvar::net
