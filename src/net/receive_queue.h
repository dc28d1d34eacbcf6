// ReceiveQueue: the datagrams the io_uring loop has already received for
// one watched socket (see EventLoop::WatchReceive), oldest first, each
// still in the ring buffer the kernel put it in. The socket's handler
// takes them instead of calling recvmmsg; taking one hands its buffer back
// to the kernel, so a handler copies what it needs first.
//
// A receive error (an ICMP error on a connected socket, say) waits in the
// queue in its place and is given as recvmmsg would give it.
//
// Loop thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelvar::net {

class BufferRing;

class ReceiveQueue {
 public:
  // One datagram, valid until it is popped.
  struct Datagram {
    std::span<const uint8_t> data;     // what fit in the buffer
    bool truncated = false;            // the datagram was longer and was cut
    std::span<const uint8_t> from;     // the source address
    std::span<const uint8_t> control;  // control messages, as a recvmsg leaves them
    int error = 0;                     // not 0: a receive error, no datagram
  };

  explicit ReceiveQueue(BufferRing* buffers) : buffers_(buffers) {}
  ~ReceiveQueue() { Clear(); }
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  const Datagram& Front() const { return items_[head_].datagram; }
  // Drops the oldest and recycles its buffer.
  void Pop();
  // Drops all of them (the socket is unwatched).
  void Clear();

  // The poller's side: a datagram in ring buffer `buffer`, or an error.
  void Push(uint16_t buffer, const Datagram& d);
  void PushError(int error);

 private:
  struct Item {
    Datagram datagram;
    int buffer = -1;  // -1: none (an error)
  };
  BufferRing* const buffers_;
  std::vector<Item> items_;
  size_t head_ = 0;
};

}  // namespace zelvar::net
