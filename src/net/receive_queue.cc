/*
 * Keeps received datagrams and errors in arrival order and returns each ring buffer through Pop,
 * even when clearing.
 */
#include "net/receive_queue.h"

#include "net/buffer_ring.h"

namespace zelvar::net {

void ReceiveQueue::Pop() {
  if (empty()) return;
  Item& item = items_[head_++];
  if (item.buffer >= 0) buffers_->Recycle(static_cast<uint16_t>(item.buffer));
  // Popped items stay in the vector until the queue drains, so no pop shifts the rest.
  if (empty()) {
    items_.clear();
    head_ = 0;
  }
}

void ReceiveQueue::Clear() {
  while (!empty()) Pop();
}

void ReceiveQueue::Push(uint16_t buffer, const Datagram& d) {
  items_.push_back(Item{d, buffer});
}

void ReceiveQueue::PushError(int error) {
  Datagram d;
  d.error = error;
  items_.push_back(Item{d, -1});
}

}  // namespace zelvar::net
