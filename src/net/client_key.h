// ClientKey: the identity of a client address as a hash-table key, without
// its text form: the relay's connection table and the peer's sessions find
// an address's entry by it on every datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/udp_address.h"

namespace zelvar::net {

// The identity of a client address: the IP in 16-byte form (IPv4 as
// IPv4-mapped), the zone and the port. Equal keys have equal text forms.
struct ClientKey {
  uint8_t ip[16];
  uint32_t scope;
  uint16_t port;

  static ClientKey Of(const UdpAddress& addr) {
    ClientKey k{};
    addr.Ip16(k.ip);
    k.scope = addr.is_ipv4() ? 0 : addr.scope_id();
    k.port = addr.port();
    return k;
  }
  bool operator==(const ClientKey& o) const {
    return port == o.port && scope == o.scope && std::memcmp(ip, o.ip, 16) == 0;
  }
};

struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.ip, 8);
    std::memcpy(&b, k.ip + 8, 8);
    // Each part is mixed on its own: added together, the port and the
    // upper bytes of the IP would cancel (1.2.3.4:1000 and 2.2.3.4:999 had
    // one hash).
    uint64_t h = a * 0x9E3779B97F4A7C15ull;
    h ^= b * 0xC2B2AE3D27D4EB4Full;
    h ^= ((static_cast<uint64_t>(k.port) << 32) | k.scope) * 0x27D4EB2F165667C5ull;
    h ^= h >> 29;
    h *= 0x165667B19E3779F9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

}  // namespace zelvar::net
