#include "peer/session_table.h"

namespace zelvar::peer {

Session* SessionTable::Find(const RelayKey& key, Ref* ref) {
  const uint32_t slot = index_.Find(net::ClientKeyHash()(key), [&](uint32_t at) {
    const Entry* e = slots_.At(at);
    return e != nullptr && e->key == key;
  });
  if (slot == SlotIndex::kNone) return nullptr;
  *ref = slots_.HandleAt(slot);
  return &slots_[slot].session;
}

Session* SessionTable::Get(Ref ref) {
  Entry* e = slots_.Get(ref);
  return e != nullptr ? &e->session : nullptr;
}

Session* SessionTable::At(uint32_t slot) {
  Entry* e = slots_.At(slot);
  return e != nullptr ? &e->session : nullptr;
}

SessionTable::Ref SessionTable::Insert(const RelayKey& key, const Session& session) {
  const Ref ref = slots_.Insert(Entry{key, session, kNone, kNone, kNone, kNone});
  index_.Insert(net::ClientKeyHash()(key), ref.slot);
  Entry& e = slots_[ref.slot];
  Append(ref.slot, e);
  e.session.answered = false;
  e.older = newest_unanswered_;
  (newest_unanswered_ == kNone ? oldest_unanswered_ : slots_[newest_unanswered_].newer) = ref.slot;
  newest_unanswered_ = ref.slot;
  return ref;
}

void SessionTable::Touch(uint32_t slot, int64_t now_ns) {
  Entry* e = slots_.At(slot);
  if (e == nullptr) return;
  e->session.last_active_ns = now_ns;
  // The newest entry is already in place, so only its time changes.
  if (tail_ == slot) return;
  Unlink(*e);
  Append(slot, *e);
}

void SessionTable::MarkAnswered(uint32_t slot) {
  Entry* e = slots_.At(slot);
  if (e == nullptr || e->session.answered) return;
  UnlinkUnanswered(*e);
  e->session.answered = true;
}

void SessionTable::Erase(uint32_t slot) {
  Entry* e = slots_.At(slot);
  if (e == nullptr) return;
  Unlink(*e);
  if (!e->session.answered) UnlinkUnanswered(*e);
  index_.Erase(net::ClientKeyHash()(e->key), slot);
  slots_.EraseAt(slot);
}

void SessionTable::Unlink(Entry& e) {
  (e.prev == kNone ? head_ : slots_[e.prev].next) = e.next;
  (e.next == kNone ? tail_ : slots_[e.next].prev) = e.prev;
  e.prev = e.next = kNone;
}

void SessionTable::Append(uint32_t slot, Entry& e) {
  e.prev = tail_;
  e.next = kNone;
  (tail_ == kNone ? head_ : slots_[tail_].next) = slot;
  tail_ = slot;
}

void SessionTable::UnlinkUnanswered(Entry& e) {
  (e.older == kNone ? oldest_unanswered_ : slots_[e.older].newer) = e.newer;
  (e.newer == kNone ? newest_unanswered_ : slots_[e.newer].older) = e.older;
  e.older = e.newer = kNone;
}

}  // namespace zelvar::peer
