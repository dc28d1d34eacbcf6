#include "peer/peer_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/packet_info.h"
#include "net/sockets.h"
#include "net/udp_address.h"

namespace zelvar::peer {
namespace {

constexpr int kSocketBuffer = 4 << 20;

Status Errno(const std::string& what) { return Status::Error(what + ": " + strerror(errno)); }

}  // namespace

std::string AddressText(const sockaddr* addr, socklen_t len) {
  const std::string text = net::UdpAddress::FromSockaddr(addr, len).String();
  return text.empty() ? "?" : text;
}

Status OpenSockets(const std::string& address, uint16_t port, int count, BoundSockets* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found); rc != 0) {
    return Status::Error("cannot resolve " + address + ": " + gai_strerror(rc));
  }
  sockaddr_storage addr{};
  socklen_t addr_len = static_cast<socklen_t>(found->ai_addrlen);
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  auto set_port = [&](uint16_t p) {
    if (addr.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(p);
    } else {
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(p);
    }
  };
  set_port(port);
  const bool wildcard =
      addr.ss_family == AF_INET6
          ? IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
          : reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr == htonl(INADDR_ANY);

  BoundSockets result;
  auto fail = [&](const std::string& what) {
    Status st = Errno(what);
    for (int fd : result.fds) close(fd);
    return st;
  };
  for (int i = 0; i < count; ++i) {
    int fd = net::OpenUdp(addr.ss_family, /*blocking=*/true);
    if (fd < 0) return fail("socket");
    result.fds.push_back(fd);
    int one = 1;
    if (count > 1 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return fail("SO_REUSEPORT");
    }
    net::ForceBuffers(fd, kSocketBuffer);
    if (wildcard && net::ReportDestination(fd, addr.ss_family) != 0) {
      return fail("packet info option");
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
      return fail("bind " + AddressText(reinterpret_cast<sockaddr*>(&addr), addr_len));
    }
    if (i == 0) {
      // The first socket fixes the port that the others share.
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
        return fail("getsockname");
      }
    }
  }
  result.address_text = AddressText(reinterpret_cast<sockaddr*>(&addr), addr_len);
  result.wildcard = wildcard;
  *out = std::move(result);
  return Status::Ok();
}

}  // namespace zelvar::peer
