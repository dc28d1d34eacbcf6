// Forged ICMP errors on loopback: what a router or a firewall sends back
// about a UDP datagram, delivered through a raw socket, so that tests can
// show how a socket that sent such a datagram takes the error.
#pragma once

#include <cstdint>
#include <string>

namespace zelvar::testing {

// True when this process may open raw sockets (CAP_NET_RAW).
bool CanForgeIcmp();

// Sends to `from_ip` an ICMP error of `type` and `code` (ICMPv6 when the
// addresses are IPv6) about a UDP datagram from `from_ip`:`from_port` to
// `to_ip`:`to_port`. Both addresses must be loopback. False when the raw
// socket cannot be opened or the message cannot be sent.
bool ForgeIcmpError(const std::string& from_ip, uint16_t from_port, const std::string& to_ip,
                    uint16_t to_port, uint8_t type, uint8_t code);

}  // namespace zelvar::testing
