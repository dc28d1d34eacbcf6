// Encrypter: the wrapped datagram format on the upstream side of a proxy.
// Wrapping puts an inner header and random filler around a payload, encrypts
// it with AES-CBC and frames it with CRC words; unwrapping decrypts the
// block-aligned middle of a datagram in place and returns the payload.
// Read-only after construction: Encrypt and Decrypt may run on several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "log/logger.h"

namespace zelvar::tarsk_encrypt {

// Fixed 32-bit value shared with upstream peers, mixed into the second CRC
// word of the framed form.
inline constexpr uint32_t kTrailerConstant = 0x5A3C96E1;  // placeholder until the codec lands

class Encrypter {
 public:
  // Largest wrapped size for a payload of n bytes: header 8, filler up to 47,
  // framing 12, trailing bytes up to 3.
  static constexpr size_t MaxWrappedSize(size_t n) { return n + 8 + 47 + 12 + 3; }

  ~Encrypter();

  // Wraps `data` into `out`, which must hold MaxWrappedSize(data.size())
  // bytes; returns the wrapped length. Never fails.
  size_t EncryptTo(std::span<const uint8_t> data, uint8_t* out) const;
  // Convenience form returning a new buffer.
  std::vector<uint8_t> Encrypt(std::span<const uint8_t> data) const;

  // Unwraps one received datagram, decrypting its middle in place. Returns
  // `buffer` unchanged for 20 bytes or less, a view of the payload inside
  // `buffer`, or an empty span for a refused datagram ("realLen incorrect").
  std::span<uint8_t> Decrypt(std::span<uint8_t> buffer) const;

 private:
  friend Status GetEncrypter(bool, const log::Logger&, std::string_view, std::string_view,
                             std::string_view, std::string_view, std::unique_ptr<Encrypter>*);
  Encrypter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds an Encrypter from the definition's base64 key material. On failure
// logs the error line for the first string that fails and returns its error.
Status GetEncrypter(bool debug, const log::Logger& logger, std::string_view aesKey,
                    std::string_view aesIV, std::string_view crcKey, std::string_view crcMagic,
                    std::unique_ptr<Encrypter>* out);

}  // namespace zelvar::tarsk_encrypt
