#include "net/send_pool.h"

#include <algorithm>
#include <cstring>

namespace zelvar::net {

SendPool::SendPool(unsigned max_slots)
    : max_((std::max(max_slots, kChunkSlots) + kChunkSlots - 1) / kChunkSlots * kChunkSlots) {}

bool SendPool::Grow() {
  if (count_ >= max_) return false;
  Chunk c;
  c.slots.reset(new Slot[kChunkSlots]);
  c.payload.reset(new uint8_t[kPayloadBytes * kChunkSlots]);
  for (unsigned i = 0; i < kChunkSlots; ++i) {
    c.slots[i].index = count_ + i;
    c.slots[i].payload = c.payload.get() + static_cast<size_t>(i) * kPayloadBytes;
  }
  chunks_.push_back(std::move(c));
  // Lowest index on top: the first chunk's slots are used first.
  for (unsigned i = kChunkSlots; i > 0; --i) free_.push_back(count_ + i - 1);
  count_ += kChunkSlots;
  return true;
}

SendPool::Slot* SendPool::TakeFree() {
  if (free_.empty() && !Grow()) return nullptr;
  Slot* s = Made(free_.back());
  free_.pop_back();
  s->msg = msghdr{};
  s->msg.msg_iov = s->iov;
  s->retried = false;
  s->result = 0;
  s->inFlight = true;
  return s;
}

SendPool::Slot* SendPool::Copy(const void* data, size_t len) {
  if (len > kPayloadBytes) return nullptr;
  Slot* s = TakeFree();
  if (s == nullptr) return nullptr;
  if (len > 0) std::memcpy(s->payload, data, len);
  s->iov[0] = {s->payload, len};
  s->msg.msg_iovlen = 1;
  return s;
}

SendPool::Slot* SendPool::Copy(const msghdr& msg) {
  if (msg.msg_iovlen > kMaxIovecs || msg.msg_controllen > kControlBytes ||
      msg.msg_namelen > sizeof(sockaddr_storage)) {
    return nullptr;
  }
  size_t total = 0;
  for (size_t i = 0; i < msg.msg_iovlen; ++i) total += msg.msg_iov[i].iov_len;
  if (total > kPayloadBytes) return nullptr;
  Slot* s = TakeFree();
  if (s == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < msg.msg_iovlen; ++i) {
    const size_t len = msg.msg_iov[i].iov_len;
    if (len > 0) std::memcpy(s->payload + at, msg.msg_iov[i].iov_base, len);
    // Iovec boundaries survive: pieces of 1200 and 300 bytes land at offsets 0 and 1200.
    s->iov[i] = {s->payload + at, len};
    at += len;
  }
  s->msg.msg_iovlen = msg.msg_iovlen;
  if (msg.msg_name != nullptr && msg.msg_namelen > 0) {
    std::memcpy(&s->addr, msg.msg_name, msg.msg_namelen);
    s->msg.msg_name = &s->addr;
    s->msg.msg_namelen = msg.msg_namelen;
  }
  if (msg.msg_control != nullptr && msg.msg_controllen > 0) {
    std::memcpy(s->control, msg.msg_control, msg.msg_controllen);
    s->msg.msg_control = s->control;
    s->msg.msg_controllen = msg.msg_controllen;
  }
  return s;
}

void SendPool::Give(Slot* slot) {
  // Call once per taken slot; a second call would list the index twice and let two sends share one
  // buffer.
  slot->inFlight = false;
  free_.push_back(IndexOf(slot));
}

void SendPool::Orphan(uint64_t token) {
  if (free_.size() == count_) return;
  for (unsigned i = 0; i < count_; ++i) {
    Slot* s = Made(i);
    if (s->inFlight && s->token == token) s->token = 0;
  }
}

}  // namespace zelvar::net
