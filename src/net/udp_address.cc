#include "net/udp_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

#include "base/error_text.h"

namespace zelvar::net {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Status AddrError(std::string_view hostport, std::string_view why) {
  std::string msg = "address ";
  msg.append(hostport);
  msg += ": ";
  msg.append(why);
  return Status::Error(std::move(msg));
}

// Splits "host:port" or "[host]:port" into its parts.
Status SplitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port) {
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    // Must come before the next test, which reads the character at end + 1. For "[ab]:53" `end` is
    // 3, the host is the 2 characters from 1, and the port starts at 5.
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    if (hostport[end + 1] != ':') {
      return AddrError(hostport, "unexpected character after ']' in address");
    }
    *host = hostport.substr(1, end - 1);
    *port = hostport.substr(end + 2);
    if (host->find('[') != std::string_view::npos || port->find(']') != std::string_view::npos) {
      return AddrError(hostport, "unexpected '[' or ']' in address");
    }
    return Status::Ok();
  }
  // Splitting at the last colon leaves the other colons of an unbracketed IPv6 address in the
  // host, where the test below refuses them.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddrError(hostport, "missing port in address");
  *host = hostport.substr(0, colon);
  *port = hostport.substr(colon + 1);
  if (host->find(':') != std::string_view::npos) {
    return AddrError(hostport, "too many colons in address");
  }
  if (host->find_first_of("[]") != std::string_view::npos ||
      port->find_first_of("[]") != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' or ']' in address");
  }
  return Status::Ok();
}

bool ParsePort(std::string_view text, uint16_t* port) {
  // An empty port is valid and means 0, so "host:" parses.
  if (text.empty()) {
    *port = 0;
    return true;
  }
  // Wider than a port, so 70000 parses and then fails the range test instead of wrapping. Larger
  // overflows come back in `ec`, and the `ptr` test refuses trailing text such as "80x".
  uint32_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || value > 65535) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

UdpAddress UdpAddress::FromSockaddr(const sockaddr* sa, socklen_t len) {
  UdpAddress a;
  // The length is tested before `sa` is read. A length out of range or another family gives a
  // default-constructed address, not an error.
  if (len > 0 && static_cast<size_t>(len) <= sizeof a.storage_ &&
      (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
    std::memcpy(&a.storage_, sa, static_cast<size_t>(len));
  }
  return a;
}

UdpAddress UdpAddress::Wildcard(int family, uint16_t port) {
  UdpAddress a;
  a.storage_.sa.sa_family = static_cast<sa_family_t>(family == AF_INET6 ? AF_INET6 : AF_INET);
  a.set_port(port);
  return a;
}

Status UdpAddress::Resolve(std::string_view hostport, UdpAddress* out) {
  std::string_view host, port_text;
  Status st = SplitHostPort(hostport, &host, &port_text);
  if (!st.ok()) return st;
  uint16_t port = 0;
  if (!ParsePort(port_text, &port)) return AddrError(hostport, "invalid port");

  UdpAddress a;
  // ":53" names no host and gives an IPv4 address with only family and port filled in.
  if (host.empty()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *out = a;
    return Status::Ok();
  }
  // inet_pton and getaddrinfo need a terminated string, which a string_view does not promise.
  std::string host_str(host);
  {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
    if (inet_pton(AF_INET, host_str.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      *out = a;
      return Status::Ok();
    }
  }
  {
    std::string ip = host_str;
    std::string zone;
    // inet_pton does not take a zone, so "%eth0" is cut off here and turned into a scope id below.
    size_t pct = ip.find('%');
    if (pct != std::string::npos) {
      zone = ip.substr(pct + 1);
      ip.resize(pct);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      if (!zone.empty()) {
        unsigned idx = if_nametoindex(zone.c_str());
        // An interface name wins over a number: "3" is read as index 3 only if no interface has
        // that name. A zone that is neither leaves the scope at 0, and the call still succeeds.
        if (idx == 0) {
          uint32_t numeric = 0;
          auto res = std::from_chars(zone.data(), zone.data() + zone.size(), numeric);
          if (res.ec == std::errc() && res.ptr == zone.data() + zone.size()) idx = numeric;
        }
        v6->sin6_scope_id = idx;
      }
      *out = a;
      return Status::Ok();
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host_str.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || list == nullptr)
                          ? "no such host"
                          : LowerFirst(gai_strerror(rc));
    if (list != nullptr) freeaddrinfo(list);
    return Status::Error("lookup " + host_str + ": " + why);
  }
  // The first IPv4 entry wins wherever it stands; IPv6 is taken only when there is none. A list of
  // IPv6, IPv4, IPv4 picks the second entry.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick == nullptr) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }
  if (pick == nullptr) {
    freeaddrinfo(list);
    return Status::Error("lookup " + host_str + ": no suitable address found");
  }
  // `pick` points into `list`, so it is copied before the list is freed. The lookup was given no
  // service, so the port is set afterwards.
  a = FromSockaddr(pick->ai_addr, pick->ai_addrlen);
  a.set_port(port);
  freeaddrinfo(list);
  *out = a;
  return Status::Ok();
}

uint16_t UdpAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

// Does nothing while the address has no family.
void UdpAddress::set_port(uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

bool UdpAddress::is_ipv4() const {
  if (family() == AF_INET) return true;
  if (family() != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  // An IPv4-mapped IPv6 address counts as IPv4 as well.
  return std::memcmp(v6->sin6_addr.s6_addr, kV4MappedPrefix, 12) == 0;
}

bool UdpAddress::is_unspecified() const {
  uint8_t ip[16];
  Ip16(ip);
  // The mapped form has non-zero prefix bytes, so for IPv4 only the last four are tested. An
  // address with no family yields sixteen zero bytes and so counts as unspecified.
  if (is_ipv4()) return ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  for (uint8_t b : ip) {
    if (b != 0) return false;
  }
  return true;
}

void UdpAddress::Ip16(uint8_t out[16]) const {
  std::memset(out, 0, 16);
  if (family() == AF_INET) {
    std::memcpy(out, kV4MappedPrefix, 12);
    std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, 4);
  } else if (family() == AF_INET6) {
    std::memcpy(out, reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr.s6_addr, 16);
  }
}

uint32_t UdpAddress::scope_id() const {
  if (family() != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
}

std::string UdpAddress::String() const {
  if (empty()) return "";
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  std::string out;
  uint8_t ip[16];
  Ip16(ip);
  // Mapped addresses print as plain dotted IPv4, without brackets or scope.
  if (is_ipv4()) {
    inet_ntop(AF_INET, ip + 12, text, sizeof text);
    out = text;
  } else {
    inet_ntop(AF_INET6, ip, text, sizeof text);
    out.assign(1, '[');
    out.append(text);
    uint32_t scope = scope_id();
    if (scope != 0) {
      char name[IF_NAMESIZE] = {};
      out += '%';
      // Falls back to the number when the index has no interface name; Resolve reads both
      // spellings.
      if (if_indextoname(scope, name) != nullptr) {
        out += name;
      } else {
        out += std::to_string(scope);
      }
    }
    out += ']';
  }
  out += ':';
  out += std::to_string(port());
  return out;
}

bool UdpAddress::SameEndpoint(const UdpAddress& other) const {
  // An empty address equals nothing, not even another empty one. Scope ids are not compared.
  if (empty() || other.empty()) return false;
  if (port() != other.port()) return false;
  uint8_t a[16], b[16];
  Ip16(a);
  other.Ip16(b);
  return std::memcmp(a, b, 16) == 0;
}

socklen_t UdpAddress::ToSockaddr(int sock_family, sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (empty()) return 0;
  if (sock_family == AF_INET) {
    // An IPv6 address cannot be given to an IPv4 socket; the 0 tells the caller so, and *out stays
    // zeroed.
    if (!is_ipv4()) return 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    uint8_t ip[16];
    Ip16(ip);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port());
    std::memcpy(&v4->sin_addr, ip + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port());
  // An IPv4 address comes out IPv4-mapped here, which lets an IPv6 socket reach it.
  Ip16(v6->sin6_addr.s6_addr);
  v6->sin6_scope_id = scope_id();
  return sizeof(sockaddr_in6);
}

}  // namespace zelvar::net
