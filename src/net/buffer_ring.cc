/*
 * Maps a ring of entries, registers it with the kernel as a buffer group and fills it with slices
 * of one heap block. Each slice's index is its id: Buffer turns it into an address, and Recycle
 * offers the same slice again. The kernel sees new entries only once the tail advances, so Create
 * and Recycle both add first and advance after. Touch and Release act on the heap block alone.
 */
#include "net/buffer_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/error_text.h"

namespace zelvar::net {

BufferRing::BufferRing(io_uring* ring, uint16_t group, unsigned count, size_t size)
    : ring_(ring), group_(group), count_(count), size_(size) {}

std::unique_ptr<BufferRing> BufferRing::Create(io_uring* ring, uint16_t group, unsigned count,
                                               size_t size, std::string* error) {
  // A power of two lets ring positions wrap with a mask of count - 1, and ids up to 32767 fit in
  // 16 bits.
  if (count == 0 || count > 32768 || !std::has_single_bit(count) || size == 0 ||
      size > (1u << 20)) {
    *error = "buffer ring: bad count or size";
    return nullptr;
  }
  std::unique_ptr<BufferRing> br(new BufferRing(ring, group, count, size));
  br->entriesBytes_ = count * sizeof(io_uring_buf);
  void* mem = mmap(nullptr, br->entriesBytes_, PROT_READ | PROT_WRITE,
                   MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (mem == MAP_FAILED) {
    *error = "buffer ring: mmap: " + ErrnoText(errno);
    return nullptr;
  }
  br->entries_ = static_cast<io_uring_buf_ring*>(mem);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uintptr_t>(mem);
  reg.ring_entries = count;
  reg.bgid = group;
  if (const int err = io_uring_register_buf_ring(ring, &reg, 0); err < 0) {
    munmap(mem, br->entriesBytes_);
    // Keeps the destructor, which runs on this return, from unregistering a group that was never
    // registered and unmapping the memory twice.
    br->entries_ = nullptr;
    *error = "io_uring_register_buf_ring: " + ErrnoText(-err);
    return nullptr;
  }
  // Left untouched: a loop that never receives holds none of it (Touch).
  br->data_.reset(new uint8_t[static_cast<size_t>(count) * size]);
  io_uring_buf_ring_init(br->entries_);
  const int mask = io_uring_buf_ring_mask(count);
  for (unsigned i = 0; i < count; ++i) {
    // The last argument is an offset from the tail, which stays put until the advance below, so
    // each entry needs its own.
    io_uring_buf_ring_add(br->entries_, br->Buffer(static_cast<uint16_t>(i)),
                          static_cast<unsigned>(size), static_cast<unsigned short>(i), mask,
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(br->entries_, static_cast<int>(count));
  return br;
}

BufferRing::~BufferRing() {
  if (entries_ == nullptr) return;
  // Unregistering comes before the unmapping, while the entries are still mapped; data_ is freed
  // last, after this body.
  io_uring_unregister_buf_ring(ring_, group_);
  munmap(entries_, entriesBytes_);
}

void BufferRing::Touch() { std::memset(data_.get(), 0, static_cast<size_t>(count_) * size_); }

void BufferRing::Release() {
  // The whole pages inside the buffers: the allocation's own bookkeeping
  // sits before them.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data_.get());
  const uintptr_t end = begin + static_cast<uintptr_t>(count_) * size_;
  // Start rounds up and end rounds down: with 4096-byte pages, a block from 5000 to 21000 gives up
  // 8192 to 20480, three pages.
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = end / page * page;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void BufferRing::Recycle(uint16_t id) {
  if (id >= count_) return;
  io_uring_buf_ring_add(entries_, Buffer(id), static_cast<unsigned>(size_), id,
                        io_uring_buf_ring_mask(count_), 0);
  io_uring_buf_ring_advance(entries_, 1);
}

// For example, 10 buffers give 64 entries, 100 give 256 and 40000 give 65536.
unsigned CompletionEntriesFor(unsigned buffers) {
  // Twice the buffers, for the loop's polls, timers and sends beside them;
  // the kernel takes powers of two up to 65536 (more is rounded down to it
  // by the clamp).
  return std::bit_ceil(std::clamp(2 * buffers, 64u, 65536u));
}

}  // namespace zelvar::net
