/*
 * Turns prefix text into a 16-byte address with a bit count, and tests addresses against it.
 * ParseCidr writes its result only after every check has passed, so a failed parse leaves the
 * caller's value alone. Contains depends on the zero bits past the prefix that ParseCidr insists
 * on.
 */
#include "net/cidr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace zelvar::net {

bool Cidr::Contains(const uint8_t ip16[16]) const {
  const int whole = bits / 8;
  if (std::memcmp(ip, ip16, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Also keeps a 128-bit prefix from reading a 17th byte below.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip16[whole] & mask) == ip[whole];
}

Status ParseCidr(std::string_view text, Cidr* out) {
  const auto bad = [&](const char* why) {
    std::string message = "\"";
    message += text.substr(0, 64);
    message += "\" ";
    message += why;
    return Status::Error(message);
  };
  const size_t slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  // 45 characters and the closing NUL exactly fill buf.
  if (addr.empty() || addr.size() > 45) return bad("is no IP prefix");
  // Only what an address is written with: no NUL cuts the text short.
  for (char ch : addr) {
    const bool hex =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex && ch != '.' && ch != ':') return bad("is no IP prefix");
  }
  char buf[46];
  std::memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = '\0';
  Cidr c;
  int max_bits;
  uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) {
    c.ip[10] = 0xFF;
    c.ip[11] = 0xFF;
    std::memcpy(c.ip + 12, v4, 4);
    max_bits = 32;
  } else if (inet_pton(AF_INET6, buf, c.ip) == 1) {
    max_bits = 128;
  } else {
    return bad("is no IP prefix");
  }
  int len = max_bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits keep len at 999 or less, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 3) return bad("has no valid prefix length");
    len = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return bad("has no valid prefix length");
      len = len * 10 + (ch - '0');
    }
    if (len > max_bits) return bad("has a prefix length out of range");
  }
  // An IPv4 /8 becomes 104, and an IPv6 length stays as it is.
  c.bits = len + (128 - max_bits);
  // The address must not have bits past the prefix.
  for (int bit = c.bits; bit < 128; ++bit) {
    if ((c.ip[bit / 8] >> (7 - bit % 8)) & 1) return bad("has bits set past its prefix length");
  }
  *out = c;
  return Status::Ok();
}

}  // namespace zelvar::net
