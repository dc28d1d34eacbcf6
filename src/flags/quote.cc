#include "flags/quote.h"

#include <cstdint>

namespace zelvar::flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 character at the start of `text` (which is not empty).
// Returns its length and sets `*rune`; returns 0 for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view text, char32_t* rune) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  char32_t value;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, value = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *rune = value;
  return len;
}

// Whether a non-ASCII character is shown as it is. Spaces other than the
// ASCII space, format characters, line and paragraph separators, private
// use characters and non-characters are escaped: they are invisible or
// ambiguous on a terminal.
bool PrintsAsIs(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string* out, char prefix, uint32_t value, int digits) {
  out->push_back('\\');
  out->push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

// Appends `text` escaped, with `quote` as the delimiter that needs a
// backslash.
void AppendEscaped(std::string* out, std::string_view text, char quote) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t len = DecodeRune(text.substr(i), &r);
    if (len == 0) {
      AppendHex(out, 'x', static_cast<uint8_t>(text[i]), 2);
      ++i;
      continue;
    }
    if (r < 0x80) {
      char c = static_cast<char>(r);
      if (c == quote || c == '\\') {
        out->push_back('\\');
        out->push_back(c);
      } else if (c >= 0x20 && c < 0x7F) {
        out->push_back(c);
      } else {
        switch (c) {
          case '\a': out->append("\\a"); break;
          case '\b': out->append("\\b"); break;
          case '\f': out->append("\\f"); break;
          case '\n': out->append("\\n"); break;
          case '\r': out->append("\\r"); break;
          case '\t': out->append("\\t"); break;
          case '\v': out->append("\\v"); break;
          default: AppendHex(out, 'x', static_cast<uint32_t>(r), 2); break;
        }
      }
    } else if (PrintsAsIs(r)) {
      out->append(text.substr(i, len));
    } else if (r < 0x10000) {
      AppendHex(out, 'u', static_cast<uint32_t>(r), 4);
    } else {
      AppendHex(out, 'U', static_cast<uint32_t>(r), 8);
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(&out, text, '"');
  out.push_back('"');
  return out;
}

std::string QuoteChar(std::string_view character) {
  std::string out = "'";
  AppendEscaped(&out, character, '\'');
  out.push_back('\'');
  return out;
}

size_t CharLength(std::string_view text) {
  if (text.empty()) return 0;
  char32_t r = 0;
  size_t len = DecodeRune(text, &r);
  return len == 0 ? 1 : len;
}

}  // namespace zelvar::flags
