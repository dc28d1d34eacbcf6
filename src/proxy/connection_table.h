// ConnectionTable: a proxy's client connections, found by client address.
// Each client address owns one upstream-facing socket. Entries live in
// numbered slots; a slot's generation changes when it is reused, so a stale
// reference (slot, generation) taken from an event is detected safely.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/client_key.h"
#include "net/udp_address.h"

namespace zelvar::proxy {

// One client connection.
struct connection {
  int udp = -1;              // upstream-facing socket, owned
  int64_t lastActivity = 0;  // monotonic clock, nanoseconds
  int64_t packType = 0;      // kind of the datagram that opened it
  net::UdpAddress client;         // where answers go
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
  connection* Find(const net::ClientKey& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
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
  Ref Insert(const net::ClientKey& key, const connection& conn) {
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
    net::ClientKey key{};
    connection conn;
    uint32_t generation = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::unordered_map<net::ClientKey, uint32_t, net::ClientKeyHash> index_;
};

}  // namespace zelvar::proxy
