// SendPool: the buffers of an io_uring loop's queued sends. A send queued
// through the ring is read by the kernel when it is issued, with the
// round's wait, long after the caller's buffer has moved on, so its message
// (payload, address, control messages, the iovecs that cut it into
// datagrams) is copied into a slot of its own and stays there until the
// send's completion hands the slot back. The pool starts with one chunk of
// kChunkSlots slots and grows by a chunk whenever all are in flight, up to
// the most it was made for; beyond that the caller sends directly. A round
// at 10,000 clients queues several hundred sends, and each made directly
// costs a system call of its own.
//
// Loop thread only. Payload room is reserved per chunk and not filled, so
// only the pages the traffic reaches cost memory.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelvar::net {

class SendPool {
 public:
  // The most a slot carries: payload bytes (a UDP datagram or a segmented
  // group of them), iovecs, and control bytes (a segment size, say).
  static constexpr size_t kPayloadBytes = 65536;
  static constexpr size_t kMaxIovecs = 64;
  static constexpr size_t kControlBytes = 64;
  static constexpr unsigned kChunkSlots = 256;

  struct Slot {
    msghdr msg{};  // refers to the fields below only
    iovec iov[kMaxIovecs]{};
    sockaddr_storage addr{};
    alignas(cmsghdr) uint8_t control[kControlBytes]{};
    uint8_t* payload = nullptr;  // kPayloadBytes of the pool's room
    // The owner's bookkeeping.
    uint64_t token = 0;  // the watch the send was made for; 0: none any more
    int fd = -1;
    bool connected = false;  // a send on a connected socket (no address)
    bool retried = false;    // made a second time after an error about an earlier datagram
    ssize_t result = 0;      // bytes sent or -errno, once complete
    bool inFlight = false;
    uint32_t index = 0;  // in the pool, as completions carry it
  };

  // Room for up to `max_slots` sends in flight (at least one chunk).
  explicit SendPool(unsigned max_slots);
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // A free slot holding a copy of `len` bytes as one datagram, or of `msg`
  // (its address, control messages and payload, iovec by iovec); null when
  // every slot is in flight or the message is larger than a slot.
  Slot* Copy(const void* data, size_t len);
  Slot* Copy(const msghdr& msg);

  // Hands a slot back once its send has completed.
  void Give(Slot* slot);

  // The sends in flight for watch `token` lose their owner (token 0): the
  // socket is no longer watched, and its descriptor's number may soon name
  // another socket.
  void Orphan(uint64_t token);

  // The most slots the pool grows to; indexes a completion carries are
  // below it.
  unsigned capacity() const { return max_; }
  unsigned size() const { return count_; }  // slots made so far
  unsigned inFlight() const { return count_ - static_cast<unsigned>(free_.size()); }
  uint32_t IndexOf(const Slot* slot) const { return slot->index; }
  // The slot of an index a completion carries; null when it is out of range.
  Slot* At(uint32_t index) { return index < count_ ? Made(index) : nullptr; }

 private:
  struct Chunk {
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<uint8_t[]> payload;  // kChunkSlots * kPayloadBytes, not filled
  };
  Slot* Made(uint32_t index) { return &chunks_[index / kChunkSlots].slots[index % kChunkSlots]; }
  Slot* TakeFree();
  bool Grow();

  const unsigned max_;
  unsigned count_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<uint32_t> free_;  // most recently freed last: reused first
};

}  // namespace zelvar::net
