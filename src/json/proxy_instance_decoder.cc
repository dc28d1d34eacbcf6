#include "json/proxy_instance_decoder.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zelvar::json {
namespace {

using proxy::ProxyInstance;
using proxy::ProxyInstanceField;

// A JSON number as written, when it is a decimal integer within the signed
// 64-bit range ("-0" included; fractions and exponents are not).
std::optional<int64_t> ParseJsonInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// A byte as an error message shows it: 'x', '\'', '\n', '\x00', '\xc3'.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one JSON value (RFC 8259) from the start of the body with an
// explicit stack, so that nesting depth costs memory, not call depth, and
// fills the record as it goes. Parsing stops at the first syntax error; the
// first value of the wrong kind is remembered and parsing goes on, so that
// a later syntax error still wins.
class Decoder {
 public:
  Decoder(std::string_view in, ProxyInstance* record) : in_(in), record_(record) {}

  Status Run() {
    Skip();
    if (pos_ == in_.size()) return Status::Error("EOF");
    if (!ParseValue()) return std::move(error_);
    if (type_error_) return Status::Error(*type_error_);
    return Status::Ok();
  }

 private:
  // What the parser waits for next.
  enum class State {
    kValue,            // a value
    kValueOrArrayEnd,  // just after '['
    kKeyOrObjectEnd,   // just after '{'
    kKey,              // after ',' in an object
    kColon,            // after a key
    kObjectNext,       // ',' or '}' after a member
    kArrayNext,        // ',' or ']' after an element
  };

  bool ParseValue() {
    State state = State::kValue;
    while (true) {
      Skip();
      if (pos_ == in_.size()) return Fail("unexpected EOF");
      const char c = in_[pos_];
      switch (state) {
        case State::kValueOrArrayEnd:
          if (c == ']') {
            ++pos_;
            Close();
            break;
          }
          [[fallthrough]];
        case State::kValue:
          if (c == '{') {
            ++pos_;
            Open('{');
            state = State::kKeyOrObjectEnd;
            continue;
          }
          if (c == '[') {
            ++pos_;
            Open('[');
            state = State::kValueOrArrayEnd;
            continue;
          }
          if (!ParseScalar()) return false;
          break;
        case State::kKeyOrObjectEnd:
          if (c == '}') {
            ++pos_;
            Close();
            break;
          }
          [[fallthrough]];
        case State::kKey: {
          if (c != '"') return Syntax("looking for beginning of object key string");
          std::string key;
          if (!ParseString(&key)) return false;
          if (stack_.size() == 1 && root_is_object_) field_ = proxy::FieldForJsonKey(key);
          state = State::kColon;
          continue;
        }
        case State::kColon:
          if (c != ':') return Syntax("after object key");
          ++pos_;
          state = State::kValue;
          continue;
        case State::kObjectNext:
          if (c == ',') {
            ++pos_;
            state = State::kKey;
            continue;
          }
          if (c != '}') return Syntax("after object key:value pair");
          ++pos_;
          Close();
          break;
        case State::kArrayNext:
          if (c == ',') {
            ++pos_;
            state = State::kValue;
            continue;
          }
          if (c != ']') return Syntax("after array element");
          ++pos_;
          Close();
          break;
      }
      // A value has just ended.
      if (stack_.empty()) return true;
      state = stack_.back() == '{' ? State::kObjectNext : State::kArrayNext;
    }
  }

  // A string, number or literal at pos_.
  bool ParseScalar() {
    const char c = in_[pos_];
    if (c == '"') {
      std::string text;
      if (!ParseString(&text)) return false;
      OnString(text);
      return true;
    }
    if (c == '-' || IsDigit(c)) {
      size_t start = pos_;
      if (!ParseNumber()) return false;
      OnNumber(in_.substr(start, pos_ - start));
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      const char* literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (const char* p = literal; *p != '\0'; ++p, ++pos_) {
        if (pos_ == in_.size()) return Fail("unexpected EOF");
        if (in_[pos_] != *p) {
          return Syntax(std::string("in literal ") + literal + " (expecting " +
                        QuoteByte(static_cast<unsigned char>(*p)) + ")");
        }
      }
      if (c != 'n') {
        OnOther("bool");
      } else if (InList()) {
        list_ok_ = false;
      }  // null leaves a field as it is
      return true;
    }
    return Syntax("looking for beginning of value");
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; the body may end after it.
  bool ParseNumber() {
    if (in_[pos_] == '-') {
      ++pos_;
      if (pos_ == in_.size()) return Fail("unexpected EOF");
      if (!IsDigit(in_[pos_])) return Syntax("in numeric literal");
    }
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ == in_.size()) return Fail("unexpected EOF");
      if (!IsDigit(in_[pos_])) return Syntax("after decimal point in numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ == in_.size()) return Fail("unexpected EOF");
      if (!IsDigit(in_[pos_])) return Syntax("in exponent of numeric literal");
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    return true;
  }

  // The string at pos_ (its opening quote), decoded into `out`. A \u escape
  // of a UTF-16 surrogate that is not part of a pair becomes U+FFFD.
  bool ParseString(std::string* out) {
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ == in_.size()) return Fail("unexpected EOF");
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Syntax("in string literal");
      if (c != '\\') {
        size_t run = pos_;
        while (run < in_.size() && in_[run] != '"' && in_[run] != '\\' &&
               static_cast<unsigned char>(in_[run]) >= 0x20) {
          ++run;
        }
        out->append(in_.data() + pos_, run - pos_);
        pos_ = run;
        continue;
      }
      ++pos_;
      if (pos_ == in_.size()) return Fail("unexpected EOF");
      const char e = in_[pos_];
      ++pos_;
      switch (e) {
        case '"': out->push_back('"'); continue;
        case '\\': out->push_back('\\'); continue;
        case '/': out->push_back('/'); continue;
        case 'b': out->push_back('\b'); continue;
        case 'f': out->push_back('\f'); continue;
        case 'n': out->push_back('\n'); continue;
        case 'r': out->push_back('\r'); continue;
        case 't': out->push_back('\t'); continue;
        case 'u': break;
        default:
          --pos_;
          return Syntax("in string escape code");
      }
      uint32_t cp = 0;
      if (!ParseHex4(&cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < in_.size() && in_[pos_] == '\\' &&
          in_[pos_ + 1] == 'u') {
        // A high surrogate; a low one must follow for a pair.
        size_t mark = pos_;
        pos_ += 2;
        uint32_t low = 0;
        if (!ParseHex4(&low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
        pos_ = mark;  // the second escape stands on its own
        cp = 0xFFFD;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      AppendUtf8(out, cp);
    }
  }

  bool ParseHex4(uint32_t* cp) {
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ == in_.size()) return Fail("unexpected EOF");
      int digit = HexDigit(in_[pos_]);
      if (digit < 0) return Syntax("in \\u hexadecimal character escape");
      *cp = *cp * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  void Skip() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  bool Fail(std::string message) {
    error_ = Status::Error(std::move(message));
    return false;
  }

  // The byte at pos_ breaks the syntax; the offset counts it as read.
  bool Syntax(const std::string& context) {
    return Fail("syntax error: offset=" + std::to_string(pos_ + 1) + ", error=invalid character " +
                QuoteByte(static_cast<unsigned char>(in_[pos_])) + " " + context);
  }

  // --- filling the record ---

  bool InRecordField() const { return stack_.size() == 1 && root_is_object_ && field_ != nullptr; }

  // A container opens; pos_ is just after its bracket.
  void Open(char bracket) {
    const char* kind = bracket == '{' ? "object" : "array";
    if (stack_.empty()) {
      if (bracket == '{') {
        root_is_object_ = true;
      } else {
        Mismatch("proxy.ProxyInstance", kind);
      }
    } else if (InRecordField()) {
      if (field_->kind == ProxyInstanceField::Kind::kTextList && bracket == '[') {
        list_.emplace();
        list_ok_ = true;
      } else {
        WrongKind(kind);
      }
    } else if (InList()) {
      list_ok_ = false;  // only texts in a list
    }
    stack_.push_back(bracket);
  }

  void Close() {
    stack_.pop_back();
    if (InRecordField() && list_) {
      if (list_ok_) {
        record_->*field_->list_member = std::move(*list_);
      } else {
        proxy::MarkInvalid(record_, *field_, "must be a list of texts");
      }
      list_.reset();
    }
  }

  // Just inside the array given for a list field.
  bool InList() const { return stack_.size() == 2 && list_.has_value(); }

  // A value of the wrong kind for the current field: a type error for the
  // original fields, a note that refuses the definition for optional ones.
  void WrongKind(const std::string& kind) {
    switch (field_->kind) {
      case ProxyInstanceField::Kind::kOptInt:
        proxy::MarkInvalid(record_, *field_, "must be a whole number");
        break;
      case ProxyInstanceField::Kind::kTextList:
        proxy::MarkInvalid(record_, *field_, "must be a list of texts");
        break;
      default:
        Mismatch(FieldType(), kind);
    }
  }

  void OnString(const std::string& text) {
    if (stack_.empty()) {
      Mismatch("proxy.ProxyInstance", "string");
    } else if (InRecordField()) {
      if (field_->kind == ProxyInstanceField::Kind::kText) {
        record_->*field_->text_member = text;
      } else {
        WrongKind("string");
      }
    } else if (InList()) {
      list_->push_back(text);
    }
  }

  void OnNumber(std::string_view number) {
    if (stack_.empty()) {
      Mismatch("proxy.ProxyInstance", "number");
    } else if (InRecordField()) {
      if (field_->kind == ProxyInstanceField::Kind::kInt) {
        if (auto value = ParseJsonInteger(number)) {
          record_->*field_->int_member = *value;
        } else {
          Mismatch("int", "number " + std::string(number));
        }
      } else if (field_->kind == ProxyInstanceField::Kind::kOptInt) {
        if (auto value = ParseJsonInteger(number)) {
          record_->*field_->opt_int_member = *value;
        } else {
          WrongKind("number");
        }
      } else {
        WrongKind("number");
      }
    } else if (InList()) {
      list_ok_ = false;
    }
  }

  void OnOther(const char* kind) {
    if (stack_.empty()) {
      Mismatch("proxy.ProxyInstance", kind);
    } else if (InRecordField()) {
      WrongKind(kind);
    } else if (InList()) {
      list_ok_ = false;
    }
  }

  const char* FieldType() const {
    return field_->kind == ProxyInstanceField::Kind::kInt ? "int" : "string";
  }

  // The offset is where decoding of the value stopped: pos_.
  void Mismatch(const char* expected, const std::string& got) {
    if (type_error_) return;
    type_error_ = "unmarshal type error: expected=" + std::string(expected) + ", got=" + got +
                  ", offset=" + std::to_string(pos_);
  }

  std::string_view in_;
  size_t pos_ = 0;
  ProxyInstance* record_;
  std::vector<char> stack_;  // open containers, '{' or '['
  bool root_is_object_ = false;
  const ProxyInstanceField* field_ = nullptr;  // named by the last key of the root object
  std::optional<proxy::TextList> list_;  // the texts of a list field being read
  bool list_ok_ = true;                  // no element of another kind so far
  Status error_;
  std::optional<std::string> type_error_;
};

}  // namespace

Status DecodeProxyInstance(std::string_view body, ProxyInstance* record) {
  return Decoder(body, record).Run();
}

}  // namespace zelvar::json
