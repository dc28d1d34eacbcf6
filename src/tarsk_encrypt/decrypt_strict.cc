// Strict unwrapping: the receiving end's check of every field of a wrapped
// datagram, for upstream peers that want to refuse anything malformed.
#include <string>

#include "base/big_endian.h"
#include "tarsk_encrypt/encrypter.h"
#include "tarsk_encrypt/encrypter_impl.h"

namespace zelvar::tarsk_encrypt {
namespace {

Status Refuse(const std::string& why) { return Status::Error(why); }

}  // namespace

Status Encrypter::DecryptStrict(std::span<uint8_t> datagram, std::span<uint8_t>* payload) const {
  constexpr size_t kBlock = CbcCipher::kBlock;
  const bool framed = impl_->crc_magic != 0;
  const size_t m = datagram.size();
  uint8_t* const begin = datagram.data();
  uint8_t* ct = begin;
  size_t c = m;
  uint32_t tails = 0;

  if (framed) {
    if (m < 12 + kBlock || (m - 12) % kBlock > 3) {
      return Refuse("length " + std::to_string(m) + " does not fit the framed form");
    }
    c = (m - 12) / kBlock * kBlock;
    tails = static_cast<uint32_t>((m - 12) % kBlock);
    ct = begin + 4;
    // Everything around the ciphertext is checked before decrypting it.
    const uint32_t crc = FramingCrc(ct, c, impl_->crc_key);
    if (LoadBE32(ct + c) != crc) return Refuse("CRC word mismatch");
    const uint32_t magic = impl_->crc_magic;
    if (LoadBE32(begin) != (magic == 0xFFFFFFFFu ? 0 : magic ^ crc)) {
      return Refuse("leading word mismatch");
    }
    if (LoadBE32(ct + c + 4) != (crc ^ LoadBE32(ct + 3) ^ kTrailerConstant)) {
      return Refuse("mixed CRC word mismatch");
    }
    for (size_t i = 0; i < tails; ++i) {
      if (ct[c + 8 + i] != tails) return Refuse("trailing bytes mismatch");
    }
  } else if (m < kBlock || m % kBlock != 0) {
    return Refuse("length " + std::to_string(m) + " does not fit the bare form");
  }

  if (!impl_->cipher->Decrypt(ct, c)) return Refuse("decryption failed");
  // Byte 0: two zero bits, the number of trailing bytes, and the high bits
  // of the filler length, which are always zero.
  if ((ct[0] & 0xCF) != 0) return Refuse("malformed header word");
  if (framed && (ct[0] >> 4) != tails) return Refuse("header does not match trailing bytes");
  const uint8_t random_len = ct[1];
  if (random_len < 1 || random_len > 47) return Refuse("filler length out of range");
  const uint32_t n = LoadBE32(ct + 4);
  if (8 + size_t{n} + random_len != c) {
    return Refuse("inner length " + std::to_string(n) + " does not match the datagram");
  }
  for (size_t i = 8 + n; i < c; ++i) {
    if (ct[i] != random_len) return Refuse("malformed filler");
  }
  *payload = datagram.subspan(static_cast<size_t>(ct - begin) + 8, n);
  return Status::Ok();
}

}  // namespace zelvar::tarsk_encrypt
