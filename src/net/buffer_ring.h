// BufferRing: receive buffers handed to one io_uring in advance (a
// provided-buffer ring): a multishot receive takes the next free buffer
// for each datagram, so no receive call is made per datagram. The owner
// reads a buffer once its completion names it, then hands it back with
// Recycle.
//
// Loop thread only (the thread that uses the ring).
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelvar::net {

class BufferRing {
 public:
  // `count` buffers (a power of two from 1 to 32768) of `size` bytes,
  // registered with `ring` as buffer group `group`. Null with `error` set
  // when the kernel refuses (before 5.19 it has no buffer rings).
  static std::unique_ptr<BufferRing> Create(io_uring* ring, uint16_t group, unsigned count,
                                            size_t size, std::string* error);
  ~BufferRing();  // unregisters the group; the ring must still exist
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  uint16_t group() const { return group_; }
  unsigned count() const { return count_; }
  size_t size() const { return size_; }

  // The buffer a completion named; null for an id out of range.
  uint8_t* Buffer(uint16_t id) const {
    return id < count_ ? data_.get() + static_cast<size_t>(id) * size_ : nullptr;
  }
  // Hands buffer `id` back to the kernel, once its datagram is used.
  void Recycle(uint16_t id);
  // Writes every buffer, so that their pages are there before the kernel
  // first receives into them (it would fault each in, one 4 KiB page at a
  // time, in the middle of a receive). Only before any receive has drawn
  // on the ring.
  void Touch();
  // Gives the pages Touch brought in back to the system (they read as
  // zeros when next touched). Only while no receive draws on the ring.
  void Release();

 private:
  BufferRing(io_uring* ring, uint16_t group, unsigned count, size_t size);

  io_uring* const ring_;
  const uint16_t group_;
  const unsigned count_;
  const size_t size_;
  io_uring_buf_ring* entries_ = nullptr;  // page-aligned, shared with the kernel
  size_t entriesBytes_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

// Completion-queue entries for a ring whose multishot receives draw on
// `buffers` buffers: every buffer can hold a completed datagram not yet
// reaped, besides the loop's own requests; a completion queue smaller than
// that overflows under a burst, which ends the multishot receives.
unsigned CompletionEntriesFor(unsigned buffers);

}  // namespace zelvar::net
