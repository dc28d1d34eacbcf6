/*
 * Walks the text in alternating steps: a run of plain ASCII is copied whole, then the one
 * character that ended it is escaped, copied as UTF-8 or replaced. The UTF-8 check looks at a
 * single sequence and decides how far the walk advances.
 */
#include "json/escape.h"

#include <cstdint>

namespace zelvar::json {

size_t ValidUtf8Length(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  uint8_t b0 = s[0];
  if (b0 < 0x80) return 1;
  // Also false past the end, so a sequence cut off by the end of the text is invalid and no byte
  // beyond it is read.
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendEscaped(std::string* out, std::string_view text, HtmlEscape html) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < n) {
      auto c = static_cast<uint8_t>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      if (html == HtmlEscape::kYes && (c == '<' || c == '>' || c == '&')) break;
      ++run;
    }
    out->append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      size_t len = ValidUtf8Length(text.substr(i));
      if (len == 0) {
        out->append("\\ufffd");
        ++i;
      } else {
        out->append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
        break;
    }
    ++i;
  }
}

}  // namespace zelvar::json
