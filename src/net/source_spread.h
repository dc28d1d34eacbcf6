// Spreading one port's datagrams over the sockets of a SO_REUSEPORT group
// by the sender's address: a classic BPF program attached to the group
// picks the socket, so that every datagram of one source address (an IPv4
// address, or an IPv6 /64) reaches the same socket for as long as the group
// stands. The program only ever picks one of the first `n` sockets of the
// group, so a socket that joins later, even one of the same user, is never
// given anything. No privilege is needed.
//
// The program reads the datagram's IP header: IPv4 datagrams (also those
// that reach a dual-stack IPv6 socket) hash their source address, IPv6
// datagrams the first 64 bits of theirs. SpreadIndex computes the same
// choice in user space. Any thread.
#pragma once

#include <cstdint>

#include "net/udp_address.h"

namespace zelvar::net {

// Sets SO_REUSEPORT, before bind, on each socket that is to join a group.
int JoinReuseGroup(int fd);

// Attaches the program to the group of `fd` (bound, with SO_REUSEPORT):
// the group's socket k, in the order they joined, gets the sources for
// which SpreadIndex gives k, for k < n. 1 <= n.
int SpreadBySource(int fd, uint32_t n);

// The socket of a group of `n` that the program picks for datagrams from
// `src`; IPv4-mapped addresses count as IPv4.
uint32_t SpreadIndex(const UdpAddress& src, uint32_t n);

}  // namespace zelvar::net
