#include "net/source_spread.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cstring>
#include <iterator>

#include "base/big_endian.h"

namespace zelvar::net {
namespace {

// Multipliers of the hash: odd, with their bits well spread, so that
// addresses that differ in a few low bits land on different sockets.
constexpr uint32_t kMixHigh = 0x9E3779B1u;
constexpr uint32_t kMix = 0x85EBCA6Bu;

// What the kernel reports as the datagram's protocol (SKF_AD_PROTOCOL), in
// host order.
constexpr uint32_t kEtherIpv4 = 0x0800;
constexpr uint32_t kEtherIpv6 = 0x86DD;

// Offsets in the IP headers, from the start of the network header.
constexpr uint32_t kIpv4Source = 12;
constexpr uint32_t kIpv6Source = 8;

// The offset of an absolute load: negative ones reach the kernel's
// ancillary data and the network header, written as the unsigned field
// that carries them.
constexpr uint32_t At(int32_t offset) { return static_cast<uint32_t>(offset); }

// The last steps of the hash, once the source's words are folded into one.
uint32_t Finish(uint32_t h) {
  h *= kMix;
  return h ^ (h >> 16);
}

}  // namespace

int JoinReuseGroup(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

int SpreadBySource(int fd, uint32_t n) {
  if (n == 0) n = 1;
  // Loads are big-endian, as SpreadIndex reads the address. The network
  // header is reached through SKF_NET_OFF: the program runs with the
  // datagram's data at its UDP payload.
  sock_filter code[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, At(SKF_AD_OFF + SKF_AD_PROTOCOL)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEtherIpv6, 4, 0),
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEtherIpv4, 1, 0),
      /* 3 */ BPF_STMT(BPF_RET | BPF_K, 0),  // neither: the first socket
      /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(SKF_NET_OFF) + kIpv4Source),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JA, 5, 0, 0),  // to 11
      /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(SKF_NET_OFF) + kIpv6Source),
      /* 7 */ BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, kMixHigh),
      /* 8 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(SKF_NET_OFF) + kIpv6Source + 4),
      /* 10 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
      /* 11 */ BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, kMix),
      /* 12 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
      /* 13 */ BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
      /* 14 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
      /* 15 */ BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      /* 16 */ BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

uint32_t SpreadIndex(const UdpAddress& src, uint32_t n) {
  if (n <= 1) return 0;
  uint8_t ip[16];
  src.Ip16(ip);
  const uint32_t h = src.is_ipv4() ? LoadBE32(ip + 12)
                                   : (LoadBE32(ip) * kMixHigh) ^ LoadBE32(ip + 4);
  return Finish(h) % n;
}

}  // namespace zelvar::net
