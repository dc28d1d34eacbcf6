// Answers from the address a datagram was sent to. A peer bound to the
// wildcard address has every datagram's destination reported by the kernel
// (IP_PKTINFO / IPV6_RECVPKTINFO); its answer must leave from that address,
// since relays accept answers only from the address they sent to. Plain
// functions on caller-owned buffers: any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace zelvar::net {

// Room for one packet-info control message of either family (a plain
// buffer, so that it can sit inside other records).
struct PacketInfo {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) >
                                               CMSG_SPACE(sizeof(in_pktinfo))
                                           ? CMSG_SPACE(sizeof(in6_pktinfo))
                                           : CMSG_SPACE(sizeof(in_pktinfo))];
  cmsghdr* header() { return reinterpret_cast<cmsghdr*>(bytes); }
};

// Turns the destination reported for a received datagram into the source
// of its answer, written to `out`; returns the control length to send with,
// 0 when nothing was reported.
size_t AnswerFrom(const msghdr& received, PacketInfo* out);

}  // namespace zelvar::net
