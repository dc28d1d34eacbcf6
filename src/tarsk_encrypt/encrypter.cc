// Placeholder until the codec lands.
#include "tarsk_encrypt/encrypter.h"
namespace zelvar::tarsk_encrypt {
struct Encrypter::Impl {};
Encrypter::~Encrypter() = default;
size_t Encrypter::EncryptTo(std::span<const uint8_t> data, uint8_t* out) const {
  std::copy(data.begin(), data.end(), out);
  return data.size();
}
std::vector<uint8_t> Encrypter::Encrypt(std::span<const uint8_t> data) const {
  return {data.begin(), data.end()};
}
std::span<uint8_t> Encrypter::Decrypt(std::span<uint8_t> buffer) const { return buffer; }
Status GetEncrypter(bool, const log::Logger&, std::string_view, std::string_view,
                    std::string_view, std::string_view, std::unique_ptr<Encrypter>* out) {
  out->reset(new Encrypter());
  return Status::Ok();
}
}  // namespace zelvar::tarsk_encrypt
