// CbcCipher: AES-CBC under one key and IV, applied in place to whole blocks.
// Each thread works on a cipher context of its own, set up from the key on
// its first call, so concurrent calls share no mutable state and the steady
// state allocates nothing. The first thread to use a
// cipher keeps its copies in the cipher itself (a relay loop serves any
// number of proxies without a cache miss); other threads use a small
// per-thread cache.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/status.h"

namespace zelvar::tarsk_encrypt {

class CbcCipher {
 public:
  static constexpr size_t kBlock = 16;

  // A copy of a prepared context and the chaining value it holds: the IV
  // right after the copy, then the last ciphertext block it processed.
  struct Chained {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::array<uint8_t, kBlock> chain{};
  };

  // Whether key material of this length can drive the cipher; the error
  // says what is wrong ("invalid AES key length 10: must be ...").
  static Status CheckKeyLength(size_t len);
  static Status CheckIvLength(size_t len);

  // `key` of 16, 24 or 32 bytes selects AES-128/192/256; `iv` is 16 bytes.
  static Status Create(std::string_view key, std::string_view iv, std::unique_ptr<CbcCipher>* out);
  ~CbcCipher();
  CbcCipher(const CbcCipher&) = delete;
  CbcCipher& operator=(const CbcCipher&) = delete;

  // Encrypt or decrypt `len` bytes at `data` in place, starting from the IV
  // each time. `len` must be a multiple of 16 and below 2^31. Returns false
  // only when the cipher library fails.
  bool Encrypt(uint8_t* data, size_t len) const { return Run(true, data, len); }
  bool Decrypt(uint8_t* data, size_t len) const { return Run(false, data, len); }

 private:
  CbcCipher() = default;
  bool Run(bool encrypt, uint8_t* data, size_t len) const;

  // The owning thread's copies, [0] decrypting and [1] encrypting; made on
  // its first call and touched by that thread only.
  Chained* Owned(bool encrypt) const;

 public:
  // A new context under this key and IV (null on failure); the caller
  // frees it. For the per-thread cache.
  Chained NewChained(bool encrypt) const;

 private:

  uint64_t id_ = 0;  // unique for the life of the process; keys the per-thread cache
  const EVP_CIPHER* cipher_ = nullptr;  // shared by the process, never freed
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, kBlock> iv_{};
  mutable std::atomic<uint64_t> owner_{0};  // the owning thread's token; 0: none yet
  mutable Chained owned_[2];
};

}  // namespace zelvar::tarsk_encrypt
