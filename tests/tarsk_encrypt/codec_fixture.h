// Fixtures for codec tests: key material in definition form, and a reference
// reading of wrapped datagrams built from OpenSSL and zlib directly, so the
// tests check the format independently of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "log/logger.h"
#include "log/sink.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::tarsk_encrypt::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Seq(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline Bytes MagicBytes(uint32_t magic) {
  return {static_cast<uint8_t>(magic >> 24), static_cast<uint8_t>(magic >> 16),
          static_cast<uint8_t>(magic >> 8), static_cast<uint8_t>(magic)};
}

// Raw key material; Build() passes it base64-encoded, as definitions do.
struct Material {
  Bytes key = Seq(16, 0x10);
  Bytes iv = Seq(16, 0xA0);
  Bytes crc_key = {'c', 'r', 'c'};
  uint32_t magic = 0x12345678;

  std::unique_ptr<Encrypter> Build(const log::Logger& logger = log::Logger()) const {
    std::unique_ptr<Encrypter> e;
    Status st =
        GetEncrypter(false, logger, base64::Encode(Str(key)), base64::Encode(Str(iv)),
                     base64::Encode(Str(crc_key)), base64::Encode(Str(MagicBytes(magic))), &e);
    EXPECT_TRUE(st.ok()) << st.message();
    return e;
  }
};

// AES-CBC without padding on whole blocks, through a fresh EVP context.
inline Bytes ReferenceCbc(const Bytes& key, const Bytes& iv, const uint8_t* data, size_t len,
                          bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(len);
  int out_len = 0;
  bool ok =
      EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      (len == 0 || EVP_CipherUpdate(ctx, out.data(), &out_len, data, static_cast<int>(len)) == 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  EXPECT_EQ(static_cast<size_t>(out_len), len);
  return out;
}

inline uint32_t Crc(const Bytes& a, const Bytes& b = {}) {
  uLong crc = crc32(0, a.data(), static_cast<uInt>(a.size()));
  return static_cast<uint32_t>(crc32(crc, b.data(), static_cast<uInt>(b.size())));
}

// A wrapped datagram taken apart by the reference reading.
struct Parsed {
  Bytes ciphertext;
  Bytes plain;  // decrypted ciphertext
  size_t tails = 0;
  uint8_t random_len = 0;
  uint32_t length_word = 0;
};

// Reads a datagram of the framed form (or the bare form when `framed` is
// false), checking every framing field against `m`. Adds failures to the
// running test; returns what it found.
inline Parsed ReferenceUnwrap(const Material& m, const Bytes& d, bool framed) {
  Parsed p;
  size_t c = d.size();
  const uint8_t* ct = d.data();
  if (framed) {
    EXPECT_GE(d.size(), 28u);
    if (d.size() < 28) return p;
    p.tails = (d.size() - 12) % 16;
    EXPECT_LE(p.tails, 3u);
    c = d.size() - 12 - p.tails;
    ct = d.data() + 4;
  }
  EXPECT_EQ(c % 16, 0u);
  if (c % 16 != 0 || c == 0) return p;
  p.ciphertext.assign(ct, ct + c);
  p.plain = ReferenceCbc(m.key, m.iv, ct, c, false);
  p.random_len = p.plain[1];
  p.length_word = BE32(p.plain.data() + 4);
  // Header byte 0: tails x 16; byte 1: the filler length, also each filler byte.
  EXPECT_EQ(p.plain[0] & 0xCF, 0);
  EXPECT_GE(p.random_len, 1);
  EXPECT_LE(p.random_len, 47);
  EXPECT_EQ(8 + p.length_word + p.random_len, c);
  for (size_t i = c - p.random_len; i < c; ++i) EXPECT_EQ(p.plain[i], p.random_len) << i;
  if (framed) {
    EXPECT_EQ(p.plain[0], p.tails * 16);
    const uint32_t crc = Crc(p.ciphertext, m.crc_key);
    EXPECT_EQ(BE32(d.data()), m.magic == 0xFFFFFFFFu ? 0u : (m.magic ^ crc));
    EXPECT_EQ(BE32(d.data() + 4 + c), crc);
    EXPECT_EQ(BE32(d.data() + 8 + c), crc ^ BE32(ct + 3) ^ kTrailerConstant);
    for (size_t i = 12 + c; i < d.size(); ++i) EXPECT_EQ(d[i], p.tails);
  }
  return p;
}

}  // namespace zelvar::tarsk_encrypt::testing
