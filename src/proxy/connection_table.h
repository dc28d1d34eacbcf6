// ConnectionTable: a proxy's client connections, found by client address.
// Each client address owns one upstream-facing socket. Entries live in
// numbered slots; a slot's generation changes when it is reused, so a stale
// reference (slot, generation) taken from an event is detected safely.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/udp_address.h"

namespace zelvar::proxy {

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
    uint64_t h = a * 0x9E3779B97F4A7C15ull;
    h ^= (b + (static_cast<uint64_t>(k.port) << 32) + k.scope) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0x165667B19E3779F9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// One client connection.
struct connection {
  int udp = -1;              // upstream-facing socket, owned
  int64_t lastActivity = 0;  // monotonic clock, nanoseconds
  int64_t packType = 0;      // kind of the datagram that opened it
  UdpAddress client;         // where answers go
  uint64_t watch = 0;        // the loop's token for `udp`
};

class ConnectionTable {
 public:
  // Reference to a slot that stays checkable after the entry is gone.
  struct Ref {
    uint32_t slot;
    uint32_t generation;
  };

  // The entry for `key`, or null.
  connection* Find(const ClientKey& key, Ref* ref = nullptr) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    if (ref != nullptr) *ref = Ref{it->second, slots_[it->second].generation};
    return &slots_[it->second].conn;
  }

  // The entry still referred to by `ref`, or null if it was removed.
  connection* Get(Ref ref) {
    if (ref.slot >= slots_.size()) return nullptr;
    Slot& s = slots_[ref.slot];
    return s.used && s.generation == ref.generation ? &s.conn : nullptr;
  }

  // The entry in `slot`, or null when the slot is free.
  connection* At(uint32_t slot) {
    return slot < slots_.size() && slots_[slot].used ? &slots_[slot].conn : nullptr;
  }

  // Stores a new entry; `key` must not be present.
  Ref Insert(const ClientKey& key, const connection& conn) {
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.used = true;
    ++s.generation;
    if (s.generation == 0) s.generation = 1;
    s.key = key;
    s.conn = conn;
    index_.emplace(key, slot);
    return Ref{slot, s.generation};
  }

  // Removes the entry in `slot` (its socket is the caller's to close).
  void Erase(uint32_t slot) {
    Slot& s = slots_[slot];
    if (!s.used) return;
    index_.erase(s.key);
    s.used = false;
    s.conn = connection{};
    free_.push_back(slot);
  }

  size_t size() const { return index_.size(); }

  // Calls f(slot, conn) for every entry.
  template <typename F>
  void ForEach(F&& f) {
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].used) f(i, slots_[i].conn);
    }
  }

 private:
  struct Slot {
    ClientKey key{};
    connection conn;
    uint32_t generation = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::unordered_map<ClientKey, uint32_t, ClientKeyHash> index_;
};

}  // namespace zelvar::proxy
