/*
 * Parses flag text and writes the result through the pointer each value was built with. ParseInt64
 * and ParseSwitch write their output only on success, and the Set methods of SwitchValue and
 * Int64Value rely on that to leave a setting unchanged when text is refused.
 */
#include "flags/value.h"

#include "flags/quote.h"

namespace zelvar::flags {
namespace {

// Gives 99 for a non-digit, which is above every base, so a single comparison in ParseInt64
// refuses both stray characters and digits too large for the base, such as 8 in "08".
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

Status ParseInt64(std::string_view text, int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t base = 10;
  // Both prefix tests need two characters, so a lone "0" stays decimal, while "0x" is left empty
  // and refused below.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return Status::Error(std::string(kInvalidSyntax));
  // Checking every character before any arithmetic makes bad syntax win over range, however long
  // the number is.
  for (char c : s) {
    if (static_cast<uint64_t>(DigitValue(c)) >= base) {
      return Status::Error(std::string(kInvalidSyntax));
    }
  }
  // The magnitude may reach 2^63 for a negative number.
  constexpr uint64_t kLimitPositive = static_cast<uint64_t>(INT64_MAX);
  const uint64_t limit = negative ? kLimitPositive + 1 : kLimitPositive;
  uint64_t magnitude = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(DigitValue(c));
    // Tests before multiplying, so magnitude never wraps. For 9223372036854775808, the last digit
    // gives (limit - 8) / 10 = 922337203685477579, less than the 922337203685477580 read so far:
    // refused. With a minus sign the limit is one higher and it passes.
    if (magnitude > (limit - digit) / base) return Status::Error(std::string(kOutOfRange));
    magnitude = magnitude * base + digit;
  }
  if (negative) {
    // -(2^63) has no positive counterpart; build it without overflow.
    *out = magnitude == kLimitPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    *out = static_cast<int64_t>(magnitude);
  }
  return Status::Ok();
}

Status ParseSwitch(std::string_view text, bool* out) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == on) {
      *out = true;
      return Status::Ok();
    }
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == off) {
      *out = false;
      return Status::Ok();
    }
  }
  return Status::Error(std::string(kNotSwitch));
}

Status SwitchValue::Set(std::string_view text) { return ParseSwitch(text, target_); }

Int64Value::Int64Value(int64_t* target, int64_t initial, int64_t min, int64_t max)
    : target_(target), min_(min), max_(max) {
  *target_ = initial;
}

Status Int64Value::Set(std::string_view text) {
  int64_t value = 0;
  Status status = ParseInt64(text, &value);
  // An out-of-range failure goes on, so that a bounded flag can name its range.
  if (!status.ok() && status.message() != kOutOfRange) return status;
  bool bounded = min_ != INT64_MIN || max_ != INT64_MAX;
  if (!status.ok() || value < min_ || value > max_) {
    if (!bounded) return status;
    // Also for numbers beyond 64 bits: the reason names the accepted range.
    return Status::Error(std::string(kOutOfRange) + ": must be between " + std::to_string(min_) +
                         " and " + std::to_string(max_));
  }
  *target_ = value;
  return Status::Ok();
}

std::string Int64Value::DefaultNote() const {
  return *target_ == 0 ? std::string() : std::to_string(*target_);
}

Status StringValue::Set(std::string_view text) {
  target_->assign(text);
  return Status::Ok();
}

std::string StringValue::DefaultNote() const {
  return target_->empty() ? std::string() : Quote(*target_);
}

}  // namespace zelvar::flags
