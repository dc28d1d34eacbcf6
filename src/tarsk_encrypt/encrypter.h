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
inline constexpr uint32_t kTrailerConstant = 0x5A3C96E1;

// Largest inner length that unwrapping accepts.
inline constexpr uint32_t kMaxRealLen = 2048;

// Datagrams of this many bytes or fewer pass through Decrypt unchanged.
inline constexpr size_t kPassThroughLen = 20;

// The three pseudo-random draws of one wrapping, in the order they are
// taken: filler length, number of trailing bytes, header random value.
struct WrapDraws {
  uint32_t filler = 0;
  uint32_t tails = 0;
  uint32_t random = 0;
};

class Encrypter {
 public:
  // Largest wrapped size for a payload of n bytes: header 8, filler up to 47,
  // framing 12, trailing bytes up to 3.
  static constexpr size_t MaxWrappedSize(size_t n) { return n + 8 + 47 + 12 + 3; }
  // Largest payload that can be wrapped at all (the cipher takes int lengths).
  static constexpr size_t kMaxPayload = size_t{1} << 30;

  ~Encrypter();

  // Wraps `data` into `out`, which must hold MaxWrappedSize(data.size())
  // bytes; returns the wrapped length. The form (framed, or bare when
  // crcMagic is 0) follows the key material. `data` may lie inside `out`.
  // Returns 0 only when the payload exceeds kMaxPayload or the cipher
  // library fails (out of memory); there is then nothing to send.
  size_t EncryptTo(std::span<const uint8_t> data, uint8_t* out) const;
  // Convenience form returning a new buffer.
  std::vector<uint8_t> Encrypt(std::span<const uint8_t> data) const;

  // EncryptTo with the three draws given instead of generated, for
  // reproducible datagrams (known-answer vectors, peers matching a format).
  size_t EncryptToWithDraws(std::span<const uint8_t> data, const WrapDraws& draws,
                            uint8_t* out) const;

  // Always the framed form, whatever crcMagic is: what an upstream peer
  // answers with, since unwrapping assumes the framed form. With crcMagic 0
  // the leading word is the CRC itself.
  size_t EncryptFramedTo(std::span<const uint8_t> data, uint8_t* out) const;

  // Unwraps one received datagram, decrypting its middle in place. Returns
  // `buffer` unchanged for 20 bytes or less, a view of the payload inside
  // `buffer`, or an empty span with a null data pointer for a refused
  // datagram (logged as "realLen incorrect", at most ten lines a second,
  // the rest counted: see log/flood_limit.h). An empty payload that was
  // accepted is an empty span pointing into `buffer`.
  std::span<uint8_t> Decrypt(std::span<uint8_t> buffer) const;

  // Strict unwrapping for the receiving end of wrapped datagrams (the
  // upstream peer): the form follows crcMagic (bare when it is 0), and every
  // field is checked (length, leading word, both CRC words, trailing bytes,
  // header word, filler, exact inner length). On success `*payload` views
  // the payload inside `datagram`; on failure the status says which check
  // failed and `datagram` may have been decrypted in part. Logs nothing.
  Status DecryptStrict(std::span<uint8_t> datagram, std::span<uint8_t>* payload) const;

  uint32_t crc_magic() const;

 private:
  friend Status GetEncrypter(bool, const log::Logger&, std::string_view, std::string_view,
                             std::string_view, std::string_view, std::unique_ptr<Encrypter>*);
  Encrypter() = default;
  size_t Wrap(std::span<const uint8_t> data, const WrapDraws& draws, bool framed,
              uint8_t* out) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds an Encrypter from the definition's base64 key material. On failure
// logs the error line for the first check that fails and returns its error.
// Checks in order: base64 of aesKey, aesIV, crcKey, crcMagic; at least four
// crcMagic bytes; then the AES key length (16, 24 or 32 bytes) and the IV
// length (16 bytes).
Status GetEncrypter(bool debug, const log::Logger& logger, std::string_view aesKey,
                    std::string_view aesIV, std::string_view crcKey, std::string_view crcMagic,
                    std::unique_ptr<Encrypter>* out);

// The checks of GetEncrypter, cipher set-up included, without building an
// Encrypter and without a line: the error names the field by its JSON key
// ("aesKey: invalid AES key length 5: must be 16, 24 or 32 bytes"). Any
// thread.
Status CheckKeyMaterial(std::string_view aesKey, std::string_view aesIV, std::string_view crcKey,
                        std::string_view crcMagic);

}  // namespace zelvar::tarsk_encrypt
