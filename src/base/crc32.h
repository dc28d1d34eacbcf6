// CRC-32 (the IEEE polynomial of zip and PNG) over several pieces of data:
// the checksum of the wrapped format and of heartbeats. Backed by
// libdeflate, whose carry-less-multiply folding is several times faster
// than a table-driven CRC on the relay's datagram path.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>

namespace zelvar {

// Continues `crc` (0 to start) over `len` bytes at `data`.
inline uint32_t Crc32(uint32_t crc, const void* data, size_t len) {
  return libdeflate_crc32(crc, data, len);
}

}  // namespace zelvar
