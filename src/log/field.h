// Field: one typed key/value pair of a log line. A field only refers to its
// key and text; it is meant to live for the duration of one log call, so
// building one never allocates.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvar::log {

class Field {
 public:
  enum class Kind : uint8_t { kString, kInt, kBool };

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return integer_; }
  bool boolean() const { return integer_ != 0; }

  friend constexpr Field Str(std::string_view key, std::string_view value);
  friend constexpr Field Int(std::string_view key, int64_t value);
  friend constexpr Field Bool(std::string_view key, bool value);

 private:
  constexpr Field(std::string_view key, Kind kind, std::string_view text, int64_t integer)
      : key_(key), text_(text), integer_(integer), kind_(kind) {}

  std::string_view key_;
  std::string_view text_;
  int64_t integer_ = 0;
  Kind kind_;
};

// A text field.
constexpr Field Str(std::string_view key, std::string_view value) {
  return Field(key, Field::Kind::kString, value, 0);
}
// An integer field, written as a decimal number.
constexpr Field Int(std::string_view key, int64_t value) {
  return Field(key, Field::Kind::kInt, {}, value);
}
// A switch field, written as true or false.
constexpr Field Bool(std::string_view key, bool value) {
  return Field(key, Field::Kind::kBool, {}, value ? 1 : 0);
}
// The error of a failure, under the key "error", written as its text.
constexpr Field Err(std::string_view error_text) { return Str("error", error_text); }

}  // namespace zelvar::log
