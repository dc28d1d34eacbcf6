/*
 * Finds entries of the record's field table by name and converts text into the member that an
 * entry points to. SetRecordField branches on the entry's kind, and only a plain integer can make
 * it return an error. Callers that stop at the first error therefore go on past a bad optional
 * number, which is only marked on the record.
 */
#include "api/record_fields.h"

#include <string>

#include "json/escape.h"

namespace zelvar::api {
namespace {

Status NumberError(std::string_view text, const char* reason) {
  std::string message = "parsing \"";
  json::AppendEscaped(&message, text);
  message += "\": ";
  message += reason;
  return Status::Error(std::move(message));
}

bool IsListSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const proxy::ProxyInstanceField* RecordFieldNamed(std::string_view name) {
  for (const proxy::ProxyInstanceField& field : proxy::kProxyInstanceFields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

Status ParseDecimalInt64(std::string_view text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Catches the empty text as well as a lone sign.
  if (i == text.size()) return NumberError(text, "invalid syntax");
  // The negative side reaches one further: 9223372036854775808 against 9223372036854775807.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return NumberError(text, "invalid syntax");
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so magnitude cannot wrap. With the positive limit and magnitude
    // 922337203685477580, digit 7 passes because (limit - 7) / 10 equals magnitude; digit 8 gives
    // 922337203685477579 and overflows.
    if (magnitude > (limit - digit) / 10) {
      overflow = true;  // keep checking the syntax of the rest
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  // An error leaves the caller's value as it was, since the result is stored only after this
  // check.
  if (overflow) return NumberError(text, "value out of range");
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Status::Ok();
}

Status SetRecordField(proxy::ProxyInstance* record, const proxy::ProxyInstanceField& field,
                      std::string_view text) {
  using Kind = proxy::ProxyInstanceField::Kind;
  if (field.kind == Kind::kText) {
    (record->*field.text_member).assign(text);
    return Status::Ok();
  }
  if (field.kind == Kind::kOptInt) {
    // A value that is no number refuses the definition by the field's name.
    int64_t value = 0;
    if (ParseDecimalInt64(text, &value).ok()) {
      record->*field.opt_int_member = value;
    } else {
      proxy::MarkInvalid(record, field, "must be a whole number");
    }
    return Status::Ok();
  }
  if (field.kind == Kind::kTextList) {
    // Items separated by commas, white space around them dropped; the
    // empty text is the empty list.
    proxy::TextList list;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view item = text.substr(start, end - start);
      while (!item.empty() && IsListSpace(item.front())) item.remove_prefix(1);
      while (!item.empty() && IsListSpace(item.back())) item.remove_suffix(1);
      // An empty item counts only if a comma follows it: "a,,b" gives three items, "a," gives one.
      if (!item.empty() || end < text.size()) list.emplace_back(item);
      start = end + 1;
    }
    record->*field.list_member = std::move(list);
    return Status::Ok();
  }
  int64_t& value = record->*field.int_member;
  if (text.empty()) {
    value = 0;
    return Status::Ok();
  }
  return ParseDecimalInt64(text, &value);
}

}  // namespace zelvar::api
