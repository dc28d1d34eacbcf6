// SipHash against the published vectors (key 00..0f, message 00..len-1):
// an empty message, one whole word, and a word with a tail of seven bytes.
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zelvar {
namespace {

TEST(SipHashTest, MatchesPublishedVectors) {
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  uint8_t message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<uint8_t>(i);
  const struct {
    size_t len;
    uint64_t hash;
  } vectors[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {8, 0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(SipHash24(key, message, v.len), v.hash) << v.len << " bytes";
  }
}

}  // namespace
}  // namespace zelvar
