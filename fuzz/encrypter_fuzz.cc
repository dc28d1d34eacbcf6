// Fuzzes the codec with arbitrary key material and datagrams. The input's
// first four bytes choose the lengths of the AES key, the IV, the CRC key and
// the CRC magic (valid and invalid ones alike); those bytes follow, and the
// rest is a received datagram. Checks that construction refuses exactly the
// unusable material, that unwrapping stays inside the datagram, and that
// wrapping then unwrapping gives the payload back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "log/logger.h"
#include "log/sink.h"
#include "tarsk_encrypt/encrypter.h"

namespace {

using zelvar::tarsk_encrypt::Encrypter;

// Formats every line (the logging path runs) and keeps none.
class DiscardSink : public zelvar::log::Sink {
 public:
  void Write(std::string_view) override {}
  void WriteLast(std::string_view) override {}
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// The payload view lies inside the buffer, as Decrypt promises.
void CheckInside(std::span<uint8_t> out, const std::vector<uint8_t>& buf) {
  if (out.data() == nullptr) {
    Check(out.empty());
    return;
  }
  Check(out.data() >= buf.data() && out.data() + out.size() <= buf.data() + buf.size());
}

void RoundTrip(const Encrypter& e, const uint8_t* data, size_t size) {
  const std::vector<uint8_t> payload(data, data + std::min<size_t>(size, 2048));

  // Framed answer, as a peer sends it: Decrypt must give the payload back.
  std::vector<uint8_t> framed(Encrypter::MaxWrappedSize(payload.size()));
  framed.resize(e.EncryptFramedTo(payload, framed.data()));
  Check(!framed.empty());
  auto out = e.Decrypt(framed);
  Check(out.size() == payload.size() && std::equal(out.begin(), out.end(), payload.begin()));

  // The proxy's own form (bare when crcMagic is 0) through strict unwrapping.
  std::vector<uint8_t> wrapped = e.Encrypt(payload);
  Check(wrapped.size() <= Encrypter::MaxWrappedSize(payload.size()));
  std::span<uint8_t> strict;
  Check(e.DecryptStrict(wrapped, &strict).ok());
  Check(strict.size() == payload.size() &&
        std::equal(strict.begin(), strict.end(), payload.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t key_len = data[0] % 40, iv_len = data[1] % 20, crc_key_len = data[2] % 16,
               magic_len = data[3] % 8;
  data += 4;
  size -= 4;
  if (size < key_len + iv_len + crc_key_len + magic_len) return 0;
  auto take = [&](size_t n) {
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return zelvar::base64::Encode(s);
  };
  const std::string key = take(key_len), iv = take(iv_len), crc_key = take(crc_key_len),
                    magic = take(magic_len);

  static const zelvar::log::Logger logger =
      zelvar::log::Logger::New(zelvar::log::Level::kDebug, std::make_shared<DiscardSink>());
  std::unique_ptr<Encrypter> e;
  zelvar::Status st =
      zelvar::tarsk_encrypt::GetEncrypter(false, logger, key, iv, crc_key, magic, &e);
  const bool usable =
      (key_len == 16 || key_len == 24 || key_len == 32) && iv_len == 16 && magic_len >= 4;
  Check(st.ok() == usable);
  Check((e != nullptr) == usable);
  if (!usable) return 0;

  std::vector<uint8_t> buf(data, data + size);
  auto out = e->Decrypt(buf);
  if (size <= 20) {
    Check(out.data() == buf.data() && out.size() == size &&
          std::equal(buf.begin(), buf.end(), data));
  } else {
    CheckInside(out, buf);
    Check(out.size() <= 2048);
  }

  std::vector<uint8_t> strict_buf(data, data + size);
  std::span<uint8_t> strict;
  if (e->DecryptStrict(strict_buf, &strict).ok()) CheckInside(strict, strict_buf);

  RoundTrip(*e, data, size);
  return 0;
}
