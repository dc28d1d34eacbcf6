#include "tarsk_encrypt/encrypter.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/crc32.h"
#include "tarsk_encrypt/encrypter_impl.h"
#include "tarsk_encrypt/wrap_random.h"

namespace zelvar::tarsk_encrypt {
namespace {

// Wipes decoded key material that is no longer needed.
class Wiped {
 public:
  explicit Wiped(std::string* s) : s_(s) {}
  ~Wiped() { OPENSSL_cleanse(s_->data(), s_->size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string* s_;
};

}  // namespace

// The first result seeds the second call, which gives the CRC of the data followed by the key
// without joining them in memory.
uint32_t FramingCrc(const uint8_t* data, size_t len, const std::string& key) {
  return Crc32(Crc32(0, data, len), key.data(), key.size());
}

// Defined here because destroying impl_ needs the complete Impl, which the public header only
// declares.
Encrypter::~Encrypter() = default;

uint32_t Encrypter::crc_magic() const { return impl_->crc_magic; }

size_t Encrypter::Wrap(std::span<const uint8_t> data, const WrapDraws& draws, bool framed,
                       uint8_t* out) const {
  const size_t n = data.size();
  // The cap also keeps the padded length within the int range that the cipher accepts.
  if (n > kMaxPayload) return 0;
  // Filler of 16..47 bytes, trimmed so that header, payload and filler fill
  // whole cipher blocks; the result lies between 1 and 47.
  size_t random_len = 16 + draws.filler % 32;
  // With n = 100 and a filler draw of 5, 21 is trimmed by 129 % 16 = 1 to 20, and 8 + 100 + 20
  // makes 128.
  random_len -= (n + 8 + random_len) % 16;
  const uint32_t tails = draws.tails % 4;
  const uint32_t random_value = draws.random % 65536;

  uint8_t* plain = out + (framed ? 4 : 0);
  // The payload moves first so that `data` may lie inside `out`.
  if (n != 0) std::memmove(plain + 8, data.data(), n);
  // The fields cannot overlap: the random value fills bits 0 to 15, the filler length (at most 47)
  // starts at bit 16 and the tail count (at most 3) at bit 28.
  StoreBE32(plain, static_cast<uint32_t>(random_len << 16) | random_value | (tails << 28));
  StoreBE32(plain + 4, static_cast<uint32_t>(n));
  std::memset(plain + 8 + n, static_cast<int>(random_len), random_len);
  const size_t c = 8 + n + random_len;
  if (!impl_->cipher->Encrypt(plain, c)) return 0;
  if (!framed) return c;

  const uint32_t crc = FramingCrc(plain, c, impl_->crc_key);
  const uint32_t magic = impl_->crc_magic;
  StoreBE32(out, magic == 0xFFFFFFFFu ? 0 : magic ^ crc);
  StoreBE32(out + 4 + c, crc);
  // These four bytes are ciphertext by now, taken from offset 3; DecryptStrict reads the same
  // offset, so both must change together.
  const uint32_t header = LoadBE32(plain + 3);
  StoreBE32(out + 8 + c, crc ^ header ^ kTrailerConstant);
  // Each trailing byte holds their count, and a count of 0 writes nothing. A 128-byte ciphertext
  // with 3 of them gives 143 bytes.
  std::memset(out + 12 + c, static_cast<int>(tails), tails);
  return c + 12 + tails;
}

size_t Encrypter::EncryptTo(std::span<const uint8_t> data, uint8_t* out) const {
  return Wrap(data, NextWrapDraws(), impl_->crc_magic != 0, out);
}

size_t Encrypter::EncryptToWithDraws(std::span<const uint8_t> data, const WrapDraws& draws,
                                     uint8_t* out) const {
  return Wrap(data, draws, impl_->crc_magic != 0, out);
}

size_t Encrypter::EncryptFramedTo(std::span<const uint8_t> data, uint8_t* out) const {
  return Wrap(data, NextWrapDraws(), true, out);
}

std::vector<uint8_t> Encrypter::Encrypt(std::span<const uint8_t> data) const {
  std::vector<uint8_t> out(MaxWrappedSize(data.size()));
  // Shrinks the worst-case buffer to the real length; a failed wrapping returns 0 and so leaves an
  // empty vector.
  out.resize(EncryptTo(data, out.data()));
  return out;
}

std::span<uint8_t> Encrypter::Decrypt(std::span<uint8_t> buffer) const {
  const size_t m = buffer.size();
  // Past this check at least 17 bytes follow the leading word, so the subtraction below cannot
  // wrap and one whole block exists.
  if (m <= kPassThroughLen) return buffer;
  // Whole blocks behind the 4-byte leading word; the trailer of a framed
  // datagram is always shorter than one block.
  const size_t length = (m - 4) - (m - 4) % CbcCipher::kBlock;
  if (!impl_->cipher->Decrypt(buffer.data() + 4, length)) return {};
  const uint32_t real_len = LoadBE32(buffer.data() + 8);
  // The length comes from the datagram, so it must fit the decrypted blocks before a view is made
  // from it. For 143 bytes received, length is 128 and at most 120 payload bytes fit.
  if (real_len <= kMaxRealLen && 8 + size_t{real_len} <= length) {
    return buffer.subspan(12, real_len);
  }
  impl_->realLenIncorrect.Write({log::Int("realLen", real_len)});
  return {};
}

namespace {

// Key material decoded from a definition's base64 texts.
struct KeyMaterial {
  std::string key, iv, crcKey, magic;
  Wiped wipeKey{&key}, wipeIv{&iv};
};

// Where decoding or checking key material failed: the JSON key of the
// field and the line GetEncrypter writes for it.
struct KeyMaterialFault {
  const char* field = "";
  const char* line = "";
};

// Decodes and checks key material, in the order GetEncrypter documents; on
// failure `*fault` says which check failed.
Status DecodeKeyMaterial(std::string_view aesKey, std::string_view aesIV, std::string_view crcKey,
                         std::string_view crcMagic, KeyMaterial* out, KeyMaterialFault* fault) {
  const struct {
    std::string_view text;
    std::string* decoded;
    KeyMaterialFault fault;
  } strings[] = {
      {aesKey, &out->key, {"aesKey", "aesKey decode error"}},
      {aesIV, &out->iv, {"aesIV", "aesIV decode error"}},
      {crcKey, &out->crcKey, {"crcKey", "crcKey decode error"}},
      {crcMagic, &out->magic, {"crcMagic", "crcMagic decode error"}},
  };
  for (const auto& s : strings) {
    if (Status st = base64::Decode(s.text, s.decoded); !st.ok()) {
      *fault = s.fault;
      return st;
    }
  }
  if (out->magic.size() < 4) {
    // The texts of a big-endian reader that ran out of input.
    *fault = {"crcMagic", "crcMagic binary.Read failed:"};
    return Status::Error(out->magic.empty() ? "EOF" : "unexpected EOF");
  }
  // Key material that decodes but cannot drive the cipher is refused here,
  // after the checks above, so that their lines keep their order.
  if (Status st = CbcCipher::CheckKeyLength(out->key.size()); !st.ok()) {
    *fault = {"aesKey", "aesKey length error"};
    return st;
  }
  if (Status st = CbcCipher::CheckIvLength(out->iv.size()); !st.ok()) {
    *fault = {"aesIV", "aesIV length error"};
    return st;
  }
  return Status::Ok();
}

}  // namespace

Status CheckKeyMaterial(std::string_view aesKey, std::string_view aesIV, std::string_view crcKey,
                        std::string_view crcMagic) {
  KeyMaterial material;
  KeyMaterialFault fault;
  Status st = DecodeKeyMaterial(aesKey, aesIV, crcKey, crcMagic, &material, &fault);
  if (st.ok()) {
    std::unique_ptr<CbcCipher> cipher;
    st = CbcCipher::Create(material.key, material.iv, &cipher);
    fault.field = "aesKey";
  }
  if (st.ok()) return st;
  std::string message = fault.field;
  message += ": ";
  message += st.message();
  return Status::Error(std::move(message));
}

Status GetEncrypter(bool debug, const log::Logger& logger, std::string_view aesKey,
                    std::string_view aesIV, std::string_view crcKey, std::string_view crcMagic,
                    std::unique_ptr<Encrypter>* out) {
  KeyMaterial material;
  KeyMaterialFault fault;
  if (Status st = DecodeKeyMaterial(aesKey, aesIV, crcKey, crcMagic, &material, &fault);
      !st.ok()) {
    logger.Error(fault.line, {log::Err(st.message())});
    return st;
  }

  auto impl = std::make_unique<Encrypter::Impl>();
  impl->debug = debug;
  impl->logger = logger;
  impl->realLenIncorrect =
      log::FloodLimitedLog(&impl->logger, log::Level::kWarn, "realLen incorrect");
  if (Status st = CbcCipher::Create(material.key, material.iv, &impl->cipher); !st.ok()) {
    logger.Error("cipher setup error", {log::Err(st.message())});
    return st;
  }
  impl->crc_key = std::move(material.crcKey);
  impl->crc_magic = LoadBE32(reinterpret_cast<const uint8_t*>(material.magic.data()));

  std::unique_ptr<Encrypter> e(new Encrypter());
  e->impl_ = std::move(impl);
  *out = std::move(e);
  return Status::Ok();
}

}  // namespace zelvar::tarsk_encrypt
