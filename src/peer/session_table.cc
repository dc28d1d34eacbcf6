#include "peer/session_table.h"

namespace zelvar::peer {

Session* SessionTable::Find(const RelayKey& key, Ref* ref) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  *ref = Ref{it->second, slots_[it->second].generation};
  return &slots_[it->second].session;
}

Session* SessionTable::Get(Ref ref) {
  if (ref.slot >= slots_.size()) return nullptr;
  Slot& s = slots_[ref.slot];
  return s.used && s.generation == ref.generation ? &s.session : nullptr;
}

Session* SessionTable::At(uint32_t slot) {
  return slot < slots_.size() && slots_[slot].used ? &slots_[slot].session : nullptr;
}

SessionTable::Ref SessionTable::Insert(const RelayKey& key, const Session& session) {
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
  if (++s.generation == 0) s.generation = 1;
  s.key = key;
  s.session = session;
  index_.emplace(key, slot);
  Append(slot);
  return Ref{slot, s.generation};
}

void SessionTable::Touch(uint32_t slot, int64_t now_ns) {
  Slot& s = slots_[slot];
  s.session.last_active_ns = now_ns;
  if (tail_ == slot) return;
  Unlink(slot);
  Append(slot);
}

void SessionTable::Erase(uint32_t slot) {
  if (slot >= slots_.size() || !slots_[slot].used) return;
  Slot& s = slots_[slot];
  Unlink(slot);
  index_.erase(s.key);
  s.used = false;
  s.session = Session{};
  free_.push_back(slot);
}

void SessionTable::Unlink(uint32_t slot) {
  Slot& s = slots_[slot];
  (s.prev == kNone ? head_ : slots_[s.prev].next) = s.next;
  (s.next == kNone ? tail_ : slots_[s.next].prev) = s.prev;
  s.prev = s.next = kNone;
}

void SessionTable::Append(uint32_t slot) {
  Slot& s = slots_[slot];
  s.prev = tail_;
  s.next = kNone;
  (tail_ == kNone ? head_ : slots_[tail_].next) = slot;
  tail_ = slot;
}

}  // namespace zelvar::peer
