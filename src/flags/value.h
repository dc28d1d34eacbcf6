// Flag values: the three kinds a flag can hold (switch, signed 64-bit
// integer, text), each writing through to a setting owned by the caller.
// Set() parses the text given on the command line and, when it is refused,
// reports a short reason that the parser puts into its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zelvar::flags {

// Reasons given when a value is refused.
inline constexpr std::string_view kInvalidSyntax = "invalid syntax";
inline constexpr std::string_view kOutOfRange = "value out of range";
inline constexpr std::string_view kNotSwitch = "invalid syntax: must be true or false";

// Reads a signed 64-bit integer: an optional sign, then 0x or 0X and
// hexadecimal digits, or a leading 0 and octal digits, or decimal digits.
// Nothing else is accepted (no spaces, no digit separators). Fails with
// kInvalidSyntax, or kOutOfRange when the number does not fit.
Status ParseInt64(std::string_view text, int64_t* out);

// Reads a switch value: "1", "t", "T", "TRUE", "true", "True" for on and
// "0", "f", "F", "FALSE", "false", "False" for off. Fails with kNotSwitch.
Status ParseSwitch(std::string_view text, bool* out);

class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` and stores it; on failure the setting is unchanged and the
  // status holds the reason.
  virtual Status Set(std::string_view text) = 0;
  // The kind as shown in help ("int", "string"); empty for a switch.
  virtual std::string_view Type() const = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // A switch takes no separate value word: given alone it means on.
  virtual bool IsSwitch() const { return false; }
  // The value as shown after "default" in help, or empty when the value is
  // zero or empty (nothing is shown then).
  virtual std::string DefaultNote() const = 0;
};

class SwitchValue : public Value {
 public:
  SwitchValue(bool* target, bool initial) : target_(target) { *target_ = initial; }
  Status Set(std::string_view text) override;
  std::string_view Type() const override { return {}; }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsSwitch() const override { return true; }
  std::string DefaultNote() const override { return *target_ ? "true" : ""; }

 private:
  bool* target_;
};

class Int64Value : public Value {
 public:
  Int64Value(int64_t* target, int64_t initial) : target_(target) { *target_ = initial; }
  // Only values in [min, max] are accepted; others are refused with
  // "value out of range: must be between <min> and <max>".
  Int64Value(int64_t* target, int64_t initial, int64_t min, int64_t max);
  Status Set(std::string_view text) override;
  std::string_view Type() const override { return "int"; }
  std::string String() const override { return std::to_string(*target_); }
  std::string DefaultNote() const override;

 private:
  int64_t* target_;
  int64_t min_ = INT64_MIN;
  int64_t max_ = INT64_MAX;
};

class StringValue : public Value {
 public:
  StringValue(std::string* target, std::string initial) : target_(target) {
    *target_ = std::move(initial);
  }
  Status Set(std::string_view text) override;
  std::string_view Type() const override { return "string"; }
  std::string String() const override { return *target_; }
  std::string DefaultNote() const override;

 private:
  std::string* target_;
};

}  // namespace zelvar::flags
