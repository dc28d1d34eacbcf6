#include "tarsk_encrypt/cbc_cipher.h"

#include <openssl/crypto.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

namespace zelvar::tarsk_encrypt {
namespace {

std::atomic<uint64_t> next_cipher_id{1};
std::atomic<uint64_t> next_thread_token{1};

// Names the calling thread for the life of the process (never reused).
uint64_t ThreadToken() {
  thread_local const uint64_t token = next_thread_token.fetch_add(1, std::memory_order_relaxed);
  return token;
}

using ChainedContext = CbcCipher::Chained;

// Per-thread copies of prepared contexts, for threads other than a cipher's
// owner. A slot is keyed by cipher id and direction; ids are never reused,
// so a slot of a destroyed cipher is never matched again and is simply
// recycled. Sixteen slots cover a thread that shares up to eight ciphers
// with their owners without a copy per call.
class ThreadContexts {
 public:
  ~ThreadContexts() {
    for (Slot& slot : slots_) EVP_CIPHER_CTX_free(slot.state.ctx);
  }

  // The context for `key`, made by `cipher` on a miss; null on failure.
  ChainedContext* Get(uint64_t key, const CbcCipher& cipher, bool encrypt) {
    for (Slot& slot : slots_) {
      if (slot.key == key) return &slot.state;
    }
    Slot& slot = slots_[next_++ % slots_.size()];
    slot.key = 0;
    EVP_CIPHER_CTX_free(slot.state.ctx);
    slot.state = cipher.NewChained(encrypt);
    if (slot.state.ctx == nullptr) return nullptr;
    slot.key = key;
    return &slot.state;
  }

  // Forgets the slot of `key`, whose chaining value is no longer known.
  void Drop(uint64_t key) {
    for (Slot& slot : slots_) {
      if (slot.key == key) slot.key = 0;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty
    ChainedContext state;
  };
  std::array<Slot, 16> slots_{};
  unsigned next_ = 0;
};

// block ^= a ^ b, 16 bytes.
void XorBlock(uint8_t* block, const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < 16; ++i) block[i] ^= static_cast<uint8_t>(a[i] ^ b[i]);
}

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

// The cipher of a key length, fetched once for the process (an implicit
// fetch on every context set-up costs more than the key schedule).
const EVP_CIPHER* FetchedCipher(size_t key_len) {
  static EVP_CIPHER* const ciphers[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
                                         EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
                                         EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)};
  switch (key_len) {
    case 16:
      return ciphers[0];
    case 24:
      return ciphers[1];
    case 32:
      return ciphers[2];
    default:
      return nullptr;
  }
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
  std::unique_ptr<CbcCipher> c(new CbcCipher());
  c->id_ = next_cipher_id.fetch_add(1, std::memory_order_relaxed);
  c->cipher_ = FetchedCipher(key.size());
  std::copy(key.begin(), key.end(), c->key_.begin());
  std::copy(iv.begin(), iv.end(), c->iv_.begin());
  // Contexts are made when a thread first needs them (an idle proxy holds
  // none); one trial here reports unusable key material at once.
  for (bool encrypt : {true, false}) {
    Chained trial = c->NewChained(encrypt);
    if (trial.ctx == nullptr) {
      return Status::Error(std::string("cannot set up ") + CipherName(key.size()));
    }
    EVP_CIPHER_CTX_free(trial.ctx);
  }
  *out = std::move(c);
  return Status::Ok();
}

CbcCipher::~CbcCipher() {
  for (Chained& owned : owned_) EVP_CIPHER_CTX_free(owned.ctx);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

CbcCipher::Chained CbcCipher::NewChained(bool encrypt) const {
  Chained c;
  if (cipher_ == nullptr) return c;
  c.ctx = EVP_CIPHER_CTX_new();
  if (c.ctx == nullptr) return c;
  if (EVP_CipherInit_ex(c.ctx, cipher_, nullptr, key_.data(), iv_.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(c.ctx);
    c.ctx = nullptr;
    return c;
  }
  c.chain = iv_;
  return c;
}

CbcCipher::Chained* CbcCipher::Owned(bool encrypt) const {
  const uint64_t me = ThreadToken();
  uint64_t owner = owner_.load(std::memory_order_relaxed);
  if (owner == 0 && owner_.compare_exchange_strong(owner, me, std::memory_order_relaxed)) {
    owner = me;
  }
  if (owner != me) return nullptr;
  Chained& c = owned_[encrypt ? 1 : 0];
  if (c.ctx == nullptr) c = NewChained(encrypt);  // a failure is reported by the caller
  return &c;
}

// A context left chaining from value X instead of the IV still gives the
// result under the IV when the first block is corrected by IV ^ X: before
// encrypting (C1 = E(P1 ^ IV)) or after decrypting (P1 = D(C1) ^ IV). That
// spares re-initialising the context for every datagram.
bool CbcCipher::Run(bool encrypt, uint8_t* data, size_t len) const {
  if (len % kBlock != 0 || len > static_cast<size_t>(INT_MAX)) return false;
  if (len == 0) return true;
  const uint64_t key = (id_ << 1) | (encrypt ? 1 : 0);
  Chained* owned = Owned(encrypt);
  ChainedContext* state = owned != nullptr ? owned : thread_contexts.Get(key, *this, encrypt);
  if (state == nullptr || state->ctx == nullptr) return false;
  uint8_t* const last = data + len - kBlock;
  std::array<uint8_t, kBlock> next_chain;
  if (encrypt) {
    XorBlock(data, iv_, state->chain);
  } else {
    std::memcpy(next_chain.data(), last, kBlock);
  }
  int out_len = 0;
  if (EVP_CipherUpdate(state->ctx, data, &out_len, data, static_cast<int>(len)) != 1 ||
      static_cast<size_t>(out_len) != len) {
    if (owned != nullptr) {
      EVP_CIPHER_CTX_free(owned->ctx);
      owned->ctx = nullptr;  // made afresh on the next call
    } else {
      thread_contexts.Drop(key);
    }
    return false;
  }
  if (encrypt) {
    std::memcpy(next_chain.data(), last, kBlock);
  } else {
    XorBlock(data, iv_, state->chain);
  }
  state->chain = next_chain;
  return true;
}

}  // namespace zelvar::tarsk_encrypt
