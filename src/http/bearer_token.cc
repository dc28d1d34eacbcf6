#include "http/bearer_token.h"

#include <gnutls/crypto.h>

#include "base/mutex_lock.h"

namespace zelvar::http {
namespace {

constexpr std::string_view kScheme = "bearer";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The credentials of "<scheme> <credentials>" when the scheme is Bearer (in
// any letter case), without the spaces around them; empty otherwise.
std::string_view BearerCredentials(std::string_view value) {
  if (value.size() <= kScheme.size() || !IsSpace(value[kScheme.size()])) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (Lower(value[i]) != kScheme[i]) return {};
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

BearerToken::Digest BearerToken::DigestOf(std::string_view text) {
  Digest digest{};
  // SHA-256 cannot fail for a buffer in memory.
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data());
  return digest;
}

void BearerToken::Set(std::string_view token) {
  const Digest digest = DigestOf(token);
  MutexLock lock(&mu_);
  digest_ = digest;
}

bool BearerToken::Accepts(std::string_view authorization) const {
  const std::string_view presented = BearerCredentials(authorization);
  if (presented.empty()) return false;
  const Digest digest = DigestOf(presented);
  Digest want;
  {
    MutexLock lock(&mu_);
    want = digest_;
  }
  // Every byte is compared, whichever differ.
  uint8_t difference = 0;
  for (size_t i = 0; i < digest.size(); ++i) difference |= digest[i] ^ want[i];
  return difference == 0;
}

}  // namespace zelvar::http
