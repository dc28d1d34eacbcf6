// ClientKey: the identity of a client address as a hash-table key, without
// its text form: the relay's connection table and the peer's sessions find
// an address's entry by it on every datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/siphash.h"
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

// The key's hash under `key`: SipHash-1-3 of the 22 bytes of the IP, the
// port and the zone (the padding of ClientKey left out), in blocks built
// from the fields.
inline uint64_t HashClientKey(const ClientKey& k, const SipKey& key) {
  uint64_t high, low;
  std::memcpy(&high, k.ip, 8);
  std::memcpy(&low, k.ip + 8, 8);
  SipHasher<1, 3> h(key);
  h.Absorb(high);
  h.Absorb(low);
  return h.Finish(k.port | (static_cast<uint64_t>(k.scope) << 16) | (uint64_t{22} << 56));
}

// Hashes under the process's random key: client addresses are chosen by
// whoever sends, and with a hash anyone can compute, sources that share the
// table's bucket bits are found offline in under a second (one IPv6 /64
// holds plenty), making every lookup walk all of them.
struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const {
    return static_cast<size_t>(HashClientKey(k, ProcessSipKey()));
  }
};

}  // namespace zelvar::net
