#include "base/siphash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelvar {

SipKey DrawSipKey() {
  SipKey key;
  uint8_t bytes[sizeof key];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof bytes) {
    std::memcpy(&key, bytes, sizeof key);
    return key;
  }
  // No getrandom (a kernel before 3.17, or a filter that forbids it): the
  // clock and where the stack lies still differ from one process to the
  // next, which is far better than a fixed key.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  const SipKey mixer{static_cast<uint64_t>(now), reinterpret_cast<uintptr_t>(&key)};
  key.k0 = SipHash24(mixer, &wall, sizeof wall);
  key.k1 = SipHash24(mixer, &key.k0, sizeof key.k0);
  return key;
}

}  // namespace zelvar
