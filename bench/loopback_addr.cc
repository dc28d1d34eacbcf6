/*
 * Converts between text endpoints and socket addresses held in one sockaddr_storage, where family
 * selects whether the bytes are read as IPv4 or IPv6. ParseLoopbackAddr splits host from port,
 * then tries the host as IPv4 and after that as IPv6. LocalAddr fills the same struct from a
 * socket, so the port the kernel picked for a bind to port 0 can be read with port() or printed
 * with ToString().
 */
#include "loopback_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace zelvar::bench {

uint16_t LoopbackAddr::port() const {
  if (family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
}

std::string LoopbackAddr::ToString() const {
  char ip[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, ip, sizeof ip);
    out.append(ip);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, ip, sizeof ip);
    out.append("[").append(ip).append("]");
  }
  out.append(":").append(std::to_string(port()));
  return out;
}

bool ParseLoopbackAddr(std::string_view text, LoopbackAddr* out, std::string* error) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The length test comes before the index, so text ending in ']' is refused without reading
    // past it. For "[::1]:9000" close is 4, the host is the 3 characters from 1, and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "expected [IPv6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the last colon means an unbracketed "::1:9000" is also accepted, as host "::1"
    // and port 9000.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      *error = "expected IP:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits: "" gives an error code, "80x" stops early, and 70000 fits
  // an unsigned but not a port. Port 0 passes.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    *error = "bad port in " + std::string(text);
    return false;
  }
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  std::string host_str(host);
  *out = LoopbackAddr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
  if (inet_pton(AF_INET, host_str.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
      *error = host_str + " is not a loopback address (127.0.0.0/8)";
      return false;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out->family = AF_INET;
    out->len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host_str.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
      *error = host_str + " is not the loopback address ::1";
      return false;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out->family = AF_INET6;
    out->len = sizeof(sockaddr_in6);
    return true;
  }
  *error = "not an IP address: " + host_str;
  return false;
}

bool LocalAddr(int fd, LoopbackAddr* out) {
  *out = LoopbackAddr{};
  socklen_t len = sizeof(out->addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&out->addr), &len) != 0) return false;
  // Keeps the length the kernel reported, which depends on the family.
  out->len = len;
  out->family = out->addr.ss_family;
  return true;
}

}  // namespace zelvar::bench
