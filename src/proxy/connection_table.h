// ConnectionTable: a proxy's client connections, found by client address.
// Each client address owns one upstream-facing socket. Entries live in
// the slots of a SlotMap, so a stale reference (slot, generation) taken from
// an event is detected safely. Used by the proxy's loop thread only.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/slot_map.h"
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
  uint32_t drops = 0;        // the socket's drop total, as last reported
};

class ConnectionTable {
 private:
  struct Entry {
    net::ClientKey key;
    connection conn;
  };

 public:
  // Reference to a slot that stays checkable after the entry is gone;
  // Pack() gives the loop argument, never 0.
  using Ref = SlotMap<Entry>::Handle;

  // The entry for `key`, or null.
  connection* Find(const net::ClientKey& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    return &slots_[it->second].conn;
  }

  // The entry still referred to by `ref`, or null if it was removed.
  connection* Get(Ref ref) {
    Entry* e = slots_.Get(ref);
    return e != nullptr ? &e->conn : nullptr;
  }

  // The entry in `slot`, or null when the slot is free.
  connection* At(uint32_t slot) {
    Entry* e = slots_.At(slot);
    return e != nullptr ? &e->conn : nullptr;
  }

  // Stores a new entry; `key` must not be present.
  Ref Insert(const net::ClientKey& key, const connection& conn) {
    const Ref ref = slots_.Insert(Entry{key, conn});
    index_.emplace(key, ref.slot);
    return ref;
  }

  // Removes the entry in `slot` (its socket is the caller's to close).
  void Erase(uint32_t slot) {
    Entry* e = slots_.At(slot);
    if (e == nullptr) return;
    index_.erase(e->key);
    slots_.EraseAt(slot);
  }

  size_t size() const { return slots_.size(); }

  // Calls f(slot, conn) for every entry.
  template <typename F>
  void ForEach(F&& f) {
    slots_.ForEach([&f](uint32_t slot, Entry& e) { f(slot, e.conn); });
  }

 private:
  SlotMap<Entry> slots_;
  std::unordered_map<net::ClientKey, uint32_t, net::ClientKeyHash> index_;
};

}  // namespace zelvar::proxy
