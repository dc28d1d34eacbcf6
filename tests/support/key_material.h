// Key material the end-to-end tests give the relay and zelvar-peer alike, as
// a definition's base64 texts: a 32-byte AES key, a 16-byte IV, a CRC key,
// a four-byte CRC magic and the heartbeat's random key.
#pragma once

namespace zelvar::testing {

inline constexpr char kKey[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
inline constexpr char kIv[] = "ZmVkY2JhOTg3NjU0MzIxMA==";
inline constexpr char kCrcKey[] = "Y3JjLWtleQ==";
inline constexpr char kMagic[] = "C63wDQ==";
inline constexpr char kRand[] = "cmFuZA==";

}  // namespace zelvar::testing
