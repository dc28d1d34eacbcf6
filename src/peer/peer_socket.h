// The peer's listening sockets: one per receiving thread, all bound to the
// same address and port (SO_REUSEPORT when there are several), with large
// kernel buffers so bursts are not dropped.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace zelvar::peer {

// Room for the largest datagram a listening socket can receive.
inline constexpr size_t kMaxDatagram = 65536;

struct BoundSockets {
  std::vector<int> fds;
  std::string address_text;  // "IP:PORT", IPv6 in brackets
  // Bound to the wildcard address: the sockets report each datagram's
  // destination address (IP_PKTINFO / IPV6_RECVPKTINFO) so that answers can
  // leave from the address the relay sent to, as relays only accept answers
  // from the address they sent to.
  bool wildcard = false;
};

// Opens `count` sockets on `address` (an IP literal or host name) and `port`
// (0: a free port, shared by all of them).
Status OpenSockets(const std::string& address, uint16_t port, int count, BoundSockets* out);

// "IP:PORT" for a socket address, IPv6 in brackets, as the relay writes
// addresses: an IPv4-mapped address (a relay's, on a dual-stack socket) in
// its IPv4 form.
std::string AddressText(const sockaddr* addr, socklen_t len);

}  // namespace zelvar::peer
