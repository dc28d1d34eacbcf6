// Turns the host text of a listener (a name, an IPv4 or IPv6 literal, an
// IPv6 literal in brackets, or empty for every local address) and a port
// into one socket address: the first IPv4 result, else the first result.
// A wildcard (empty, 0.0.0.0 or ::) listens on both families where the
// host has IPv6, as the proxies do: one socket on :: that also takes IPv4.
// Any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace zelvar::http {

struct ListenAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // An IPv6 wildcard that also takes IPv4 (IPV6_V6ONLY off).
  bool dual_stack = false;
  int family() const { return storage.ss_family; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Status ResolveListenAddress(std::string_view host, int64_t port, ListenAddress* out);

}  // namespace zelvar::http
