#include "tarsk_encrypt/cbc_cipher.h"

#include <openssl/crypto.h>

#include <atomic>
#include <climits>
#include <string>

namespace zelvar::tarsk_encrypt {
namespace {

std::atomic<uint64_t> next_cipher_id{1};

// Per-thread copies of prepared contexts. A slot is keyed by cipher id and
// direction; ids are never reused, so a slot of a destroyed cipher is never
// matched again and is simply recycled. Sixteen slots cover a thread that
// serves up to eight ciphers in both directions without a copy per call.
class ThreadContexts {
 public:
  ~ThreadContexts() {
    for (Slot& slot : slots_) EVP_CIPHER_CTX_free(slot.ctx);
  }

  // The context for `key`, copied from `proto` on a miss; null on failure.
  EVP_CIPHER_CTX* Get(uint64_t key, const EVP_CIPHER_CTX* proto) {
    for (Slot& slot : slots_) {
      if (slot.key == key) return slot.ctx;
    }
    Slot& slot = slots_[next_++ % slots_.size()];
    slot.key = 0;
    if (slot.ctx == nullptr) slot.ctx = EVP_CIPHER_CTX_new();
    if (slot.ctx == nullptr || EVP_CIPHER_CTX_copy(slot.ctx, proto) != 1) return nullptr;
    slot.key = key;
    return slot.ctx;
  }

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty
    EVP_CIPHER_CTX* ctx = nullptr;
  };
  std::array<Slot, 16> slots_{};
  unsigned next_ = 0;
};

thread_local ThreadContexts thread_contexts;

const char* CipherName(size_t key_len) {
  switch (key_len) {
    case 16:
      return "AES-128-CBC";
    case 24:
      return "AES-192-CBC";
    case 32:
      return "AES-256-CBC";
    default:
      return nullptr;
  }
}

EVP_CIPHER_CTX* Prepare(const EVP_CIPHER* cipher, bool encrypt, std::string_view key,
                        const uint8_t* iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, k, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Status CbcCipher::CheckKeyLength(size_t len) {
  if (CipherName(len) != nullptr) return Status::Ok();
  return Status::Error("invalid AES key length " + std::to_string(len) +
                       ": must be 16, 24 or 32 bytes");
}

Status CbcCipher::CheckIvLength(size_t len) {
  if (len == kBlock) return Status::Ok();
  return Status::Error("invalid AES IV length " + std::to_string(len) + ": must be 16 bytes");
}

Status CbcCipher::Create(std::string_view key, std::string_view iv,
                         std::unique_ptr<CbcCipher>* out) {
  if (Status s = CheckKeyLength(key.size()); !s.ok()) return s;
  if (Status s = CheckIvLength(iv.size()); !s.ok()) return s;
  const char* name = CipherName(key.size());
  std::unique_ptr<CbcCipher> c(new CbcCipher());
  c->id_ = next_cipher_id.fetch_add(1, std::memory_order_relaxed);
  std::copy(iv.begin(), iv.end(), c->iv_.begin());
  c->cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c->cipher_ != nullptr) {
    c->encrypt_proto_ = Prepare(c->cipher_, true, key, c->iv_.data());
    c->decrypt_proto_ = Prepare(c->cipher_, false, key, c->iv_.data());
  }
  if (c->encrypt_proto_ == nullptr || c->decrypt_proto_ == nullptr) {
    return Status::Error(std::string("cannot set up ") + name);
  }
  *out = std::move(c);
  return Status::Ok();
}

CbcCipher::~CbcCipher() {
  EVP_CIPHER_CTX_free(encrypt_proto_);
  EVP_CIPHER_CTX_free(decrypt_proto_);
  EVP_CIPHER_free(cipher_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

bool CbcCipher::Run(bool encrypt, uint8_t* data, size_t len) const {
  if (len % kBlock != 0 || len > static_cast<size_t>(INT_MAX)) return false;
  if (len == 0) return true;
  EVP_CIPHER_CTX* ctx =
      thread_contexts.Get((id_ << 1) | (encrypt ? 1 : 0), encrypt ? encrypt_proto_ : decrypt_proto_);
  if (ctx == nullptr) return false;
  // Restart the chain from the IV; the key schedule in the copy is kept.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv_.data(), encrypt ? 1 : 0) != 1) {
    return false;
  }
  int out_len = 0;
  if (EVP_CipherUpdate(ctx, data, &out_len, data, static_cast<int>(len)) != 1) return false;
  return static_cast<size_t>(out_len) == len;
}

}  // namespace zelvar::tarsk_encrypt
