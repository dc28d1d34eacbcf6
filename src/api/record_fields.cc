#include "api/record_fields.h"

#include <string>

#include "json/escape.h"

namespace zelvar::api {
namespace {

using proxy::IntField;
using proxy::TextField;

Status NumberError(std::string_view text, const char* reason) {
  std::string message = "parsing \"";
  json::AppendEscaped(&message, text);
  message += "\": ";
  message += reason;
  return Status::Error(std::move(message));
}

}  // namespace

int RecordFieldIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == kRecordFieldNames[i]) return i;
  }
  return -1;
}

bool RecordFieldIsText(int index) {
  proxy::ProxyInstance probe;
  return TextField(probe, index) != nullptr;
}

Status ParseDecimalInt64(std::string_view text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return NumberError(text, "invalid syntax");
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return NumberError(text, "invalid syntax");
    auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) {
      overflow = true;  // keep checking the syntax of the rest
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow) return NumberError(text, "value out of range");
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Status::Ok();
}

Status SetRecordField(proxy::ProxyInstance* record, int index, std::string_view text) {
  if (std::string* field = TextField(*record, index)) {
    field->assign(text);
    return Status::Ok();
  }
  int64_t* field = IntField(*record, index);
  if (field == nullptr) return Status::Error("no field " + std::to_string(index));
  if (text.empty()) {
    *field = 0;
    return Status::Ok();
  }
  return ParseDecimalInt64(text, field);
}

}  // namespace zelvar::api
