// Cidr: an IP prefix such as "10.0.0.0/8" or "2001:db8::/32" (a bare
// address is a prefix of its full length), and CidrList, a few of them
// matched against a client's address. Addresses are taken in their 16-byte
// form, IPv4 as IPv4-mapped IPv6, so an IPv4 prefix also matches a client
// that reached a dual-stack socket. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zelvar::net {

struct Cidr {
  uint8_t ip[16] = {};  // the prefix's address, bits past `bits` zero
  int bits = 0;         // prefix length in the 16-byte form (IPv4: 96 + n)

  bool Contains(const uint8_t ip16[16]) const;
};

// Reads "ADDR/LEN" or "ADDR": ADDR an IPv4 or IPv6 literal (no zone, no
// brackets), LEN a decimal length up to 32 or 128. Bits set past the length
// are an error, not masked away: "10.1.2.3/8" is most likely a mistake.
Status ParseCidr(std::string_view text, Cidr* out);

class CidrList {
 public:
  void Add(const Cidr& cidr) { cidrs_.push_back(cidr); }
  bool empty() const { return cidrs_.empty(); }
  size_t size() const { return cidrs_.size(); }
  bool Contains(const uint8_t ip16[16]) const {
    for (const Cidr& c : cidrs_) {
      if (c.Contains(ip16)) return true;
    }
    return false;
  }

 private:
  std::vector<Cidr> cidrs_;
};

}  // namespace zelvar::net
