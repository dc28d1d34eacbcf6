// The errors that a connected UDP socket reports, on its next receive or
// send, for an ICMP message about one of its earlier datagrams: the port or
// host did not take it, a firewall rejected it, it was too large for the
// path. Each concerns a datagram already gone, not the socket, which keeps
// working; a relay that ended a client's socket on one would give that
// client a new source port at the upstream, and anyone able to forge an
// ICMP message could do that to any client. Any thread.
#pragma once

#include <cerrno>

namespace zelvar::net {

// True for the errors the kernel derives from ICMP and ICMPv6 errors
// (port, host, network or protocol unreachable, administratively
// prohibited, parameter problem, packet too big).
constexpr bool IsIcmpError(int err) {
  switch (err) {
    case ECONNREFUSED:  // port unreachable
    case EHOSTUNREACH:  // host unreachable or prohibited, filtered (IPv4)
    case ENETUNREACH:   // network unreachable or unknown
    case EHOSTDOWN:     // host unknown
    case ENONET:        // host isolated
    case ENOPROTOOPT:   // protocol unreachable
    case EACCES:        // administratively prohibited (ICMPv6)
    case EPROTO:        // parameter problem
    case EMSGSIZE:      // fragmentation needed, packet too big
      return true;
    default:
      return false;
  }
}

}  // namespace zelvar::net
