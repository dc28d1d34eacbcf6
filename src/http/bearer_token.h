// BearerToken: the token that a request must present as
// "Authorization: Bearer <token>" (the scheme name in any letter case).
// Only the token's SHA-256 digest is kept, and digests are compared in
// constant time, so that how long a check takes tells nothing of the
// token's bytes or its length. Set (a rotation) and Accepts may run on any
// threads at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelvar::http {

class BearerToken {
 public:
  explicit BearerToken(std::string_view token) { Set(token); }

  // Replaces the token; requests checked afterwards need the new one.
  void Set(std::string_view token) EXCLUDES(mu_);

  // Whether an Authorization header's value presents the token.
  bool Accepts(std::string_view authorization) const EXCLUDES(mu_);

 private:
  using Digest = std::array<uint8_t, 32>;
  static Digest DigestOf(std::string_view text);

  mutable Mutex mu_;
  Digest digest_ GUARDED_BY(mu_){};
};

}  // namespace zelvar::http
