/*
 * Checks the port, resolves the host with getaddrinfo and copies one result into the caller's
 * ListenAddress, which is left untouched on failure.
 */
#include "http/listen_address.h"

#include <netdb.h>

#include <cstring>
#include <string>

namespace zelvar::http {

Status ResolveListenAddress(std::string_view host, int64_t port, ListenAddress* out) {
  if (port < 0 || port > 65535) return Status::Error("invalid port " + std::to_string(port));
  // Brackets are removed because getaddrinfo takes the bare literal: "[::1]" becomes "::1", and
  // "[]" becomes the empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string node(host);
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* results = nullptr;
  // A null node together with AI_PASSIVE yields the wildcard address.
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
  if (chosen == nullptr || chosen->ai_addrlen > sizeof out->storage) {
    status = Status::Error("lookup " + node + ": no address");
  } else {
    // Copied because freeaddrinfo releases the memory chosen points to; the size check above keeps
    // the copy within storage.
    std::memcpy(&out->storage, chosen->ai_addr, chosen->ai_addrlen);
    out->length = chosen->ai_addrlen;
  }
  freeaddrinfo(results);
  return status;
}

}  // namespace zelvar::http
