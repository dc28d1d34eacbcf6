// UdpAddress: one UDP endpoint (IPv4 or IPv6 with optional zone, and a
// port), with resolution of "host:port" texts and the text form used as a
// client's key and in log lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zelvar::net {

class UdpAddress {
 public:
  UdpAddress() = default;
  // Wraps a socket address as returned by the kernel (AF_INET or AF_INET6).
  static UdpAddress FromSockaddr(const sockaddr* sa, socklen_t len);
  // The unspecified address of `family` (AF_INET or AF_INET6) with `port`.
  static UdpAddress Wildcard(int family, uint16_t port);

  // Resolves a text of host, colon and port. The host may be an IPv4
  // literal, an IPv6 literal in square brackets (with an optional %zone),
  // a name (the first IPv4 address found, else the first address) or empty
  // (the unspecified address). A bare IPv6 literal has too many colons.
  static Status Resolve(std::string_view hostport, UdpAddress* out);

  bool empty() const { return storage_.sa.sa_family == AF_UNSPEC; }
  int family() const { return storage_.sa.sa_family; }
  uint16_t port() const;
  void set_port(uint16_t port);
  bool is_ipv4() const;  // IPv4, or IPv4-mapped IPv6
  bool is_unspecified() const;

  // "1.2.3.4:5", "[::1]:5", "[fe80::1%eth0]:5"; IPv4-mapped IPv6 addresses
  // are written in IPv4 form. Empty for an empty address.
  std::string String() const;

  // Same IP address and port; an IPv4 address and its IPv4-mapped IPv6
  // form count as the same, and zones are not compared.
  bool SameEndpoint(const UdpAddress& other) const;

  // This address as a socket address for a socket of `family`: an IPv4
  // address is given in IPv4-mapped form to an IPv6 socket. Returns the
  // length, or 0 when the address cannot be reached from such a socket.
  socklen_t ToSockaddr(int family, sockaddr_storage* out) const;

  // The 16-byte IPv6 form of the address (IPv4 as IPv4-mapped).
  void Ip16(uint8_t out[16]) const;
  uint32_t scope_id() const;

 private:
  // Room for either family and no more: a proxy and each of its sessions
  // keep several addresses, which sockaddr_storage would make 128 bytes
  // each. The largest member comes first, so that {} zeroes all of it.
  union Storage {
    sockaddr_in6 v6;
    sockaddr_in v4;
    sockaddr sa;
  };
  Storage storage_{};
};

}  // namespace zelvar::net
