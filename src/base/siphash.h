// SipHash: a keyed hash for tables whose keys come from outside (client
// addresses). Without the key nobody can compute a hash offline, so nobody
// can pick thousands of addresses that fall into one run of buckets and turn
// every lookup into a walk through all of them.
//
// SipHash-1-3 (one compression round, three finalisation rounds) is the
// variant for hash tables; SipHash-2-4 is the original, with the published
// test vectors. ProcessSipKey() is one random key per process, drawn from
// the kernel at first use.
//
// Thread-safe: the functions keep no state but the key, which never
// changes once drawn.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvar {

struct SipKey {
  uint64_t k0 = 0, k1 = 0;
};

// SipHash-C-D fed block by block: each 8-byte block of the message as a
// little-endian word, then the last block (the 0 to 7 bytes left over, with
// the message's length in the top byte). Tables that hash fixed fields build
// the blocks from them straight away.
template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(const SipKey& key)
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}

  void Absorb(uint64_t block) {
    v3_ ^= block;
    for (int i = 0; i < C; ++i) Round();
    v0_ ^= block;
  }

  uint64_t Finish(uint64_t last) {
    Absorb(last);
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) Round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void Round() {
    v0_ += v1_;
    v1_ = Rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = Rotl(v0_, 32);
    v2_ += v3_;
    v3_ = Rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = Rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = Rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = Rotl(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
};

// SipHash-C-D of `len` bytes at `data` under `key`.
template <int C, int D>
inline uint64_t SipHash(const SipKey& key, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  auto load = [p](size_t at, size_t n) {  // little-endian
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[at + i]) << (8 * i);
    return w;
  };
  SipHasher<C, D> h(key);
  const size_t whole = len & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) h.Absorb(load(i, 8));
  return h.Finish(load(whole, len - whole) | (static_cast<uint64_t>(len) << 56));
}

inline uint64_t SipHash24(const SipKey& key, const void* data, size_t len) {
  return SipHash<2, 4>(key, data, len);
}

// A random key from the kernel (getrandom).
SipKey DrawSipKey();

// The process's key: drawn once, at the first call. Inline, so that each
// lookup pays only the test of the guard.
inline const SipKey& ProcessSipKey() {
  static const SipKey key = DrawSipKey();
  return key;
}

}  // namespace zelvar
