// Loopback endpoints for the benchmark tools: parses "IP:PORT" or
// "[IPv6]:PORT" and refuses anything outside 127.0.0.0/8 and ::1, so load is
// only ever sent to this machine.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvar::bench {

struct LoopbackAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;

  uint16_t port() const;
  std::string ToString() const;
};

// Fills `out` from `text`; on failure returns false and sets `error`.
bool ParseLoopbackAddr(std::string_view text, LoopbackAddr* out, std::string* error);

// The local address a socket is bound to.
bool LocalAddr(int fd, LoopbackAddr* out);

}  // namespace zelvar::bench
