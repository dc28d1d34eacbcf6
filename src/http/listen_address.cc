/*
 * Checks the port, lets getaddrinfo parse or look up the host, picks one result and copies it into
 * the caller's ListenAddress. A wildcard pick is swapped for a hand-built IPv6 one if a probe
 * socket can be opened. `out` is written only on success, and no listening socket is created here.
 */
#include "http/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zelvar::http {
namespace {

bool IsWildcard(const addrinfo& ai) {
  if (ai.ai_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return ai.ai_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr);
}

// Whether the host has IPv6: an IPv6 socket can be opened.
bool HostHasIpv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

Status ResolveListenAddress(std::string_view host, int64_t port, ListenAddress* out) {
  if (port < 0 || port > 65535) return Status::Error("invalid port " + std::to_string(port));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // getaddrinfo takes IPv6 literals without brackets: "[::1]" becomes "::1", and "[]" becomes
    // empty, which means the wildcard.
    host = host.substr(1, host.size() - 2);
  }
  std::string node(host);
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* results = nullptr;
  // A null node with AI_PASSIVE yields the wildcard address; an empty string would not ask for
  // that.
  int rc = getaddrinfo(node.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &results);
  if (rc != 0) return Status::Error("lookup " + node + ": " + gai_strerror(rc));
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (chosen == nullptr) chosen = results;
  Status status;
  // The length check keeps the memcpy below within `storage`.
  if (chosen == nullptr || chosen->ai_addrlen > sizeof out->storage) {
    status = Status::Error("lookup " + node + ": no address");
  } else if (IsWildcard(*chosen) && HostHasIpv6()) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&out->storage, &any, sizeof any);
    out->length = sizeof any;
    out->dual_stack = true;
  } else {
    std::memcpy(&out->storage, chosen->ai_addr, chosen->ai_addrlen);
    out->length = chosen->ai_addrlen;
    out->dual_stack = false;
  }
  // `chosen` points into this list, so it may be freed only after the address is copied.
  freeaddrinfo(results);
  return status;
}

}  // namespace zelvar::http
