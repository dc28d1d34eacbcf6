// ConnectionTable: a proxy's client connections, found by client address.
// Each client address owns one upstream-facing socket. Entries live in
// the slots of a SlotMap, so a stale reference (slot, generation) taken from
// an event is detected safely. The unconfirmed entries are also kept in
// the order they were opened, so the oldest is found at once when one must
// make room. Used by the proxy's loop thread only.
#pragma once

#include <cstdint>

#include "base/slot_index.h"
#include "base/slot_map.h"
#include "net/client_key.h"
#include "net/packet_info.h"
#include "net/udp_address.h"
#include "proxy/rate_bucket.h"

namespace zelvar::proxy {

// One client connection.
struct connection {
  int udp = -1;              // upstream-facing socket, owned
  int64_t lastActivity = 0;  // monotonic clock, nanoseconds
  int64_t packType = 0;      // kind of the datagram that opened it
  net::UdpAddress client;         // where answers go
  // Where they come from: the address the client's latest datagram was
  // sent to, on a wildcard bind (empty otherwise: the route picks).
  net::LocalAddress local;
  uint64_t watch = 0;        // the loop's token for `udp`
  uint32_t drops = 0;        // the socket's drop total, as last reported
  int64_t opened = 0;        // monotonic clock, nanoseconds
  // The upstream has answered at least once. A session is confirmed when
  // its client sends again after that: only a client that receives at its
  // address can, a spoofed source cannot.
  bool answered = false;
  bool confirmed = false;  // set through ConnectionTable::Confirm only
  RateBucket rate;  // the client's datagrams, under clientRate
};

class ConnectionTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;  // no slot

 private:
  struct Entry {
    net::ClientKey key;
    connection conn;
    uint32_t older = kNone;  // unconfirmed entries, in opening order
    uint32_t newer = kNone;
  };

 public:
  // Reference to a slot that stays checkable after the entry is gone;
  // Pack() gives the loop argument, never 0.
  using Ref = SlotMap<Entry>::Handle;

  // The entry for `key`, or null.
  connection* Find(const net::ClientKey& key) {
    const uint32_t slot = SlotOf(key);
    return slot == kNone ? nullptr : &slots_[slot].conn;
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

  // Stores a new entry; `key` must not be present. An unconfirmed entry
  // becomes the newest of the unconfirmed ones.
  Ref Insert(const net::ClientKey& key, const connection& conn) {
    const Ref ref = slots_.Insert(Entry{key, conn});
    index_.Insert(net::ClientKeyHash()(key), ref.slot);
    if (!conn.confirmed) link(ref.slot);
    return ref;
  }

  // Marks the entry in `slot` confirmed: it is never closed to make room.
  void Confirm(uint32_t slot) {
    Entry* e = slots_.At(slot);
    if (e == nullptr || e->conn.confirmed) return;
    unlink(e);
    e->conn.confirmed = true;
  }

  // The slot of the entry for `key`, or kNone.
  uint32_t SlotOf(const net::ClientKey& key) const {
    return index_.Find(net::ClientKeyHash()(key),
                       [&](uint32_t slot) {
                         const Entry* e = slots_.At(slot);
                         return e != nullptr && e->key == key;
                       });
  }

  // The reference to the entry in `slot`, which must be in use.
  Ref RefAt(uint32_t slot) const { return slots_.HandleAt(slot); }

  // The slot of the unconfirmed entry opened first, or kNone.
  uint32_t OldestUnconfirmed() const { return oldest_; }
  size_t unconfirmed() const { return unconfirmed_; }

  // Removes the entry in `slot` (its socket is the caller's to close).
  void Erase(uint32_t slot) {
    Entry* e = slots_.At(slot);
    if (e == nullptr) return;
    if (!e->conn.confirmed) unlink(e);
    index_.Erase(net::ClientKeyHash()(e->key), slot);
    slots_.EraseAt(slot);
  }

  size_t size() const { return slots_.size(); }

  // Calls f(slot, conn) for every entry.
  template <typename F>
  void ForEach(F&& f) {
    slots_.ForEach([&f](uint32_t slot, Entry& e) { f(slot, e.conn); });
  }

 private:
  void link(uint32_t slot) {
    Entry& e = slots_[slot];
    e.older = newest_;
    e.newer = kNone;
    if (newest_ != kNone) {
      slots_[newest_].newer = slot;
    } else {
      oldest_ = slot;
    }
    newest_ = slot;
    ++unconfirmed_;
  }
  void unlink(Entry* e) {
    if (e->older != kNone) {
      slots_[e->older].newer = e->newer;
    } else {
      oldest_ = e->newer;
    }
    if (e->newer != kNone) {
      slots_[e->newer].older = e->older;
    } else {
      newest_ = e->older;
    }
    e->older = e->newer = kNone;
    --unconfirmed_;
  }

  uint32_t oldest_ = kNone;
  uint32_t newest_ = kNone;
  size_t unconfirmed_ = 0;
  SlotMap<Entry> slots_;
  SlotIndex index_;
};

}  // namespace zelvar::proxy
