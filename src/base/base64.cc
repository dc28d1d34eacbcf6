/*
 * Converts between bytes and padded base64 text. Decode gathers four characters of six bits each
 * into acc and writes three bytes, skipping line breaks wherever they stand; errors carry an
 * offset into the text as given, line breaks included. Encode works the other way and writes no
 * line breaks. Both rest on kAlphabet, from which the reverse table is computed at compile time.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace zelvar::base64 {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet, '=' among them, stay at -1. The index is cast to uint8_t because a
// plain char may be negative.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

Status Illegal(size_t at) {
  return Status::Error("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// After an error, out still holds the bytes of the quanta decoded before it, so the status must be
// checked first.
Status Decode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  size_t i = 0;
  const size_t n = text.size();
  // Reads the next character that is not a line break; returns false at end.
  auto next = [&](char* c, size_t* pos) {
    while (i < n && IsNewline(text[i])) ++i;
    if (i >= n) return false;
    *pos = i;
    *c = text[i++];
    return true;
  };
  while (true) {
    uint32_t acc = 0;
    int got = 0;
    size_t pos = 0;
    char c = 0;
    size_t quantum_start = 0;
    for (; got < 4; ++got) {
      if (!next(&c, &pos)) {
        // Ending between quanta is the regular finish; text that is empty or only line breaks
        // decodes to nothing.
        if (got == 0) return Status::Ok();
        // Input ends inside a quantum: padding was required.
        return Illegal(quantum_start);
      }
      // Kept so that truncated input is reported where its last quantum begins: "QUJDRE" gives
      // byte 4.
      if (got == 0) quantum_start = pos;
      if (c == '=') {
        // Padding: allowed only as the 3rd or 4th character of a quantum.
        if (got < 2) return Illegal(pos);
        if (got == 2) {
          char c2 = 0;
          size_t pos2 = 0;
          if (!next(&c2, &pos2)) return Illegal(n);
          if (c2 != '=') return Illegal(pos2);
        }
        // Nothing but line breaks may follow the padding.
        char extra = 0;
        size_t extra_pos = 0;
        if (next(&extra, &extra_pos)) return Illegal(extra_pos);
        // Two characters carry 12 bits, the upper 8 being the byte: "QQ==" makes acc 0x410, and
        // 0x410 >> 4 is 0x41, 'A'. Three carry 18 bits, of which the upper 16 are used.
        if (got == 2) {
          out->push_back(static_cast<char>(acc >> 4));
        } else {  // got == 3
          out->push_back(static_cast<char>(acc >> 10));
          out->push_back(static_cast<char>((acc >> 2) & 0xFF));
        }
        return Status::Ok();
      }
      int8_t v = kReverse[static_cast<uint8_t>(c)];
      if (v < 0) return Illegal(pos);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out->push_back(static_cast<char>(acc >> 16));
    out->push_back(static_cast<char>((acc >> 8) & 0xFF));
    out->push_back(static_cast<char>(acc & 0xFF));
  }
}

std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Stops with zero, one or two bytes left over for the padded cases below.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: 0x41 becomes 0x410000, whose top two groups are both
    // 16, giving "QQ==".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

}  // namespace zelvar::base64
