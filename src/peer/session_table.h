// SessionTable: the forwarder's sessions, one per relay-side source address.
// Each session owns a socket of its own towards the server, so the server
// sees one source port per relay address. Entries live in the slots of a
// SlotMap, so that a stale reference taken from an event is detected; they
// are also kept in order of last activity, so that the idle sweep looks
// only at sessions that are due, and those the server has not answered yet
// in the order they were opened, so that the oldest of them is found at
// once when a newcomer needs room. Found by key through a SlotIndex, as the
// relay's connections are. Owned and used by one forwarder thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/slot_index.h"
#include "base/slot_map.h"
#include "net/client_key.h"
#include "net/packet_info.h"

namespace zelvar::peer {

// The identity of a relay address: IP (IPv4 as IPv4-mapped), zone, port.
using RelayKey = net::ClientKey;

struct Session {
  int fd = -1;                // connected to the server; the table's user closes it
  uint64_t watch = 0;         // the user's event-loop token for fd; 0: none
  int64_t last_active_ns = 0;  // monotonic clock; kept by Touch
  sockaddr_storage relay{};   // where answers go
  socklen_t relay_len = 0;
  net::PacketInfo answer_from{};  // source address of answers (wildcard bind)
  size_t answer_from_len = 0;  // 0: let routing choose
  // The server has answered at least once; set through
  // SessionTable::MarkAnswered only. A datagram captured and replayed from
  // many source ports opens sessions that may never hear back.
  bool answered = false;
};

class SessionTable {
 private:
  struct Entry {
    RelayKey key;
    Session session;
    uint32_t prev;  // activity order: towards the least recent
    uint32_t next;  // towards the most recent
    uint32_t older;  // unanswered entries, in opening order
    uint32_t newer;
  };

 public:
  // Reference to a slot that stays checkable after the entry is gone;
  // Pack() gives the epoll token, never below 2^32.
  using Ref = SlotMap<Entry>::Handle;
  static constexpr uint32_t kNone = UINT32_MAX;  // no slot: slot numbers stay below it

  // The entry for `key`, or null; `*ref` names it.
  Session* Find(const RelayKey& key, Ref* ref);
  // The entry still referred to by `ref`, or null if it was removed.
  Session* Get(Ref ref);
  // The entry in `slot`, or null when the slot is free.
  Session* At(uint32_t slot);

  // Stores a new entry (`key` must be absent), unanswered and most recently
  // active at `session.last_active_ns`, which must not lie before any other
  // entry's.
  Ref Insert(const RelayKey& key, const Session& session);
  // Marks the entry in `slot` active at `now_ns` (not before any earlier
  // call's time): it becomes the most recently active.
  void Touch(uint32_t slot, int64_t now_ns);
  // Marks the entry in `slot` answered by the server.
  void MarkAnswered(uint32_t slot);
  // Removes the entry in `slot` (its socket is the caller's to close).
  void Erase(uint32_t slot);

  // The slot of the least recently active entry, kNone when empty.
  uint32_t Oldest() const { return head_; }
  // The slot of the unanswered entry opened first, kNone when there is none.
  uint32_t OldestUnanswered() const { return oldest_unanswered_; }
  size_t size() const { return slots_.size(); }

  // Calls f(slot, session) for every entry.
  template <typename F>
  void ForEach(F&& f) {
    slots_.ForEach([&f](uint32_t slot, Entry& e) { f(slot, e.session); });
  }

 private:
  void Unlink(Entry& e);
  void Append(uint32_t slot, Entry& e);
  void UnlinkUnanswered(Entry& e);

  SlotMap<Entry> slots_;
  SlotIndex index_;  // keyed hash: relay addresses are chosen by whoever sends
  uint32_t head_ = kNone;  // least recently active
  uint32_t tail_ = kNone;  // most recently active
  uint32_t oldest_unanswered_ = kNone;
  uint32_t newest_unanswered_ = kNone;
};

}  // namespace zelvar::peer
