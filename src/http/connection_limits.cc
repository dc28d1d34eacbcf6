#include "http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace zelvar::http {

unsigned ConnectionLimitFor(uint64_t open_files) {
  uint64_t half = open_files / 2;
  half = std::min<uint64_t>(half, std::numeric_limits<unsigned>::max() / 2);
  return std::max(kMinConnections, static_cast<unsigned>(half));
}

unsigned ConnectionLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return ConnectionLimitFor(1024);
  // An unlimited soft limit still stops at the kernel's per-process cap
  // (fs.nr_open, 2^20 by default).
  uint64_t open_files = limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_cur;
  return ConnectionLimitFor(open_files);
}

}  // namespace zelvar::http
