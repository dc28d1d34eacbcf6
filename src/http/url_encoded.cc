/*
 * Splits the text at '&', then each pair at its first '=', and decodes both halves with one
 * helper. Decoded pairs gather in a local list, which is moved to the caller's vector only after
 * the last pair has succeeded.
 */
#include "http/url_encoded.h"

#include <string>

namespace zelvar::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status Unescape(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // A digit that is missing or not hexadecimal counts as -1, so "%4" at the end fails like
      // "%zz"; "%2F" gives 2 * 16 + 15 = 47, a '/'.
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Status::Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return Status::Ok();
}

}  // namespace

Status ParseUrlEncoded(std::string_view text, std::vector<FormField>* out) {
  std::vector<FormField> fields;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    // Must come before the `continue`, or an empty pair would loop forever. After the last pair
    // start is size + 1, which ends the loop.
    start = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    FormField field;
    Status status = Unescape(pair.substr(0, eq), &field.name);
    if (status.ok() && eq != std::string_view::npos) {
      status = Unescape(pair.substr(eq + 1), &field.value);
    }
    if (!status.ok()) return status;
    fields.push_back(std::move(field));
  }
  out->insert(out->end(), std::make_move_iterator(fields.begin()),
              std::make_move_iterator(fields.end()));
  return Status::Ok();
}

}  // namespace zelvar::http
