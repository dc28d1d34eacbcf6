// Answers from the address a datagram was sent to. A socket bound to the
// wildcard address can have every datagram's destination reported by the
// kernel (IP_PKTINFO / IPV6_RECVPKTINFO); its answer must leave from that
// address, since the other end, or the NAT in front of it, takes answers
// only from the address it sent to (a connected socket, a relay checking
// its upstream). Without one the route picks the source, which on a host
// of several addresses is often another. Plain functions on caller-owned
// buffers: any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace zelvar::net {

// Has the kernel report each datagram's destination on socket `fd` of
// `family`: IP_PKTINFO on IPv4, IPV6_RECVPKTINFO on IPv6, which covers the
// IPv4 datagrams of a dual-stack socket too (as IPv4-mapped addresses).
int ReportDestination(int fd, int family);

// Room for one packet-info control message of either family (a plain
// buffer, so that it can sit inside other records).
struct PacketInfo {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) >
                                               CMSG_SPACE(sizeof(in_pktinfo))
                                           ? CMSG_SPACE(sizeof(in6_pktinfo))
                                           : CMSG_SPACE(sizeof(in_pktinfo))];
  cmsghdr* header() { return reinterpret_cast<cmsghdr*>(bytes); }
};

// The local address a datagram was sent to, kept as the source of its
// answers. Small and flat, so that a session can hold one.
struct LocalAddress {
  in6_addr addr{};       // IPv4 (family AF_INET) in IPv4-mapped form
  uint32_t ifindex = 0;  // kept only where the address needs it: IPv6 link-local
  // Of the control message to send; AF_UNSPEC: none, the route picks.
  sa_family_t family = AF_UNSPEC;

  bool empty() const { return family == AF_UNSPEC; }
  bool operator==(const LocalAddress& o) const;
};

// The destination reported for a received datagram, as the source for its
// answers. Empty when nothing was reported, or when the datagram went to a
// multicast or broadcast address, which cannot be a source.
LocalAddress DestinationOf(const msghdr& received);

// Writes the control message that sends from `local` at `out`, which has
// the room of a PacketInfo, and returns its length (CMSG_SPACE); 0 and
// nothing written when `local` is empty.
size_t WriteSource(const LocalAddress& local, cmsghdr* out);

// Turns the destination reported for a received datagram into the source
// of its answer, written to `out`; returns the control length to send with,
// 0 when nothing was reported.
size_t AnswerFrom(const msghdr& received, PacketInfo* out);

}  // namespace zelvar::net
