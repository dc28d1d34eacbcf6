/*
 * Builds ICMP error messages byte by byte and sends them through a raw socket. ForgeIcmpError
 * reads both addresses as IPv4, then as IPv6, lays out an ICMP header followed by the IP and UDP
 * headers of the reported datagram, and hands the buffer to Send. The message goes to the
 * datagram's own sender, whose socket is the one that has to see the error.
 */
#include "support/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace zelvar::testing {
namespace {

// Adds the data as big-endian 16-bit words, folds the carries back in and inverts the result. The
// checksum field inside the data must still be zero. The bytes 45 00 00 1c add up to 0x451c and
// give 0xbae3.
uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (len % 2 != 0) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// The UDP header of the datagram the error is about; no payload.
void PutUdpHeader(uint8_t* at, uint16_t from_port, uint16_t to_port) {
  Put16(at, from_port);
  Put16(at + 2, to_port);
  // The UDP length counts its own 8-byte header, so a datagram without payload has length 8.
  Put16(at + 4, 8);
  Put16(at + 6, 0);
}

// `to_addr` points to 4 bytes for AF_INET and 16 otherwise, in network order. The port stays zero,
// since ICMP has none.
bool Send(int family, int protocol, const std::vector<uint8_t>& message, const void* to_addr) {
  const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t to_len;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, to_addr, 4);
    to_len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, to_addr, 16);
    to_len = sizeof *v6;
  }
  const ssize_t sent = sendto(fd, message.data(), message.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), to_len);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace

bool CanForgeIcmp() {
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool ForgeIcmpError(const std::string& from_ip, uint16_t from_port, const std::string& to_ip,
                    uint16_t to_port, uint8_t type, uint8_t code) {
  in_addr from4, to4;
  if (inet_pton(AF_INET, from_ip.c_str(), &from4) == 1 &&
      inet_pton(AF_INET, to_ip.c_str(), &to4) == 1) {
    // ICMP header (8), then the datagram's IP header (20) and UDP header (8).
    std::vector<uint8_t> m(8 + 20 + 8, 0);
    m[0] = type;
    m[1] = code;
    uint8_t* ip = m.data() + 8;
    // Version 4 and a header of five 32-bit words, which is 20 bytes.
    ip[0] = 0x45;
    Put16(ip + 2, 28);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &from4, 4);
    std::memcpy(ip + 16, &to4, 4);
    // Computed once the other IP header fields are in place, because it covers them.
    Put16(ip + 10, Checksum(ip, 20));
    PutUdpHeader(ip + 20, from_port, to_port);
    // Last of all, because the ICMP checksum covers the whole message, including the inner headers
    // and their checksum.
    Put16(m.data() + 2, Checksum(m.data(), m.size()));
    return Send(AF_INET, IPPROTO_ICMP, m, &from4);
  }
  in6_addr from6, to6;
  if (inet_pton(AF_INET6, from_ip.c_str(), &from6) != 1 ||
      inet_pton(AF_INET6, to_ip.c_str(), &to6) != 1) {
    return false;
  }
  // ICMPv6 header (8), then the datagram's IPv6 header (40) and UDP header
  // (8). The kernel fills in the ICMPv6 checksum.
  std::vector<uint8_t> m(8 + 40 + 8, 0);
  m[0] = type;
  m[1] = code;
  uint8_t* ip = m.data() + 8;
  ip[0] = 0x60;
  // The IPv6 payload length leaves out the 40-byte header, unlike the IPv4 total length of 28.
  Put16(ip + 4, 8);
  ip[6] = IPPROTO_UDP;
  ip[7] = 64;
  std::memcpy(ip + 8, &from6, 16);
  std::memcpy(ip + 24, &to6, 16);
  PutUdpHeader(ip + 40, from_port, to_port);
  return Send(AF_INET6, IPPROTO_ICMPV6, m, &from6);
}

}  // namespace zelvar::testing
