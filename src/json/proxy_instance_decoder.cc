#include "json/proxy_instance_decoder.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace zelvar::json {
namespace {

using proxy::ProxyInstance;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Index into kProxyInstanceKeys of the key (exact match first), or -1.
int FieldIndex(std::string_view key) {
  for (int i = 0; i < 12; ++i) {
    if (key == proxy::kProxyInstanceKeys[i]) return i;
  }
  for (int i = 0; i < 12; ++i) {
    if (EqualFoldAscii(key, proxy::kProxyInstanceKeys[i])) return i;
  }
  return -1;
}

int64_t* IntField(ProxyInstance& r, int index) {
  switch (index) {
    case 0: return &r.BindPort;
    case 1: return &r.ClientTimeout;
    case 3: return &r.UpstreamPort;
    case 5: return &r.ResolveTTL;
    case 11: return &r.VexloHeartbeatInterval;
    default: return nullptr;
  }
}

std::string* TextField(ProxyInstance& r, int index) {
  switch (index) {
    case 2: return &r.UpstreamAddress;
    case 4: return &r.Name;
    case 6: return &r.AesKey;
    case 7: return &r.AesIV;
    case 8: return &r.CrcKey;
    case 9: return &r.CrcMagic;
    case 10: return &r.Udprandkey;
    default: return nullptr;
  }
}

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

// Receives the reader's events. The root must be an object; inside it, each
// key names the field that the following value fills. Values nested deeper
// are skipped. The first value of the wrong kind is kept as the error and
// reading goes on, so that a later syntax error still wins.
class RecordHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordHandler> {
 public:
  RecordHandler(const rapidjson::MemoryStream* stream, ProxyInstance* record)
      : stream_(stream), record_(record) {}

  const std::optional<std::string>& type_error() const { return type_error_; }

  bool Null() { return true; }  // leaves the field as it is

  bool Bool(bool /*value*/) {
    if (depth_ == 0) {
      RootMismatch("bool");
    } else if (InRecordValue() && field_ >= 0) {
      Mismatch("bool");
    }
    return true;
  }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    std::string_view number(text, length);
    if (depth_ == 0) {
      RootMismatch("number");
    } else if (InRecordValue() && field_ >= 0) {
      if (int64_t* field = IntField(*record_, field_)) {
        if (auto value = ParseJsonInteger(number)) {
          *field = *value;
        } else {
          Mismatch("number " + std::string(number));
        }
      } else {
        Mismatch("number");
      }
    }
    return true;
  }

  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (depth_ == 0) {
      RootMismatch("string");
    } else if (InRecordValue() && field_ >= 0) {
      if (std::string* field = TextField(*record_, field_)) {
        field->assign(text, length);
      } else {
        Mismatch("string");
      }
    }
    return true;
  }

  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (depth_ == 1 && root_is_object_) field_ = FieldIndex(std::string_view(text, length));
    return true;
  }

  bool StartObject() { return Open("object"); }
  bool StartArray() { return Open("array"); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  bool InRecordValue() const { return depth_ == 1 && root_is_object_; }

  bool Open(const char* kind) {
    // The reader announces a container before it takes the bracket; the
    // offset of a mismatch is just after the bracket.
    const size_t after_bracket = stream_->Tell() + 1;
    if (depth_ == 0) {
      if (std::string_view(kind) == "object") {
        root_is_object_ = true;
      } else {
        RootMismatch(kind, after_bracket);
      }
    } else if (InRecordValue() && field_ >= 0) {
      Mismatch(kind, after_bracket);
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  // A value of the wrong kind for the current field; `offset` defaults to
  // the reader's position, just after the value.
  void Mismatch(const std::string& got, size_t offset = kHere) {
    const char* expected = IntField(*record_, field_) != nullptr ? "int" : "string";
    Record(expected, got, offset);
  }

  void RootMismatch(const std::string& got, size_t offset = kHere) {
    Record("proxy.ProxyInstance", got, offset);
  }

  void Record(const char* expected, const std::string& got, size_t offset) {
    if (type_error_) return;
    if (offset == kHere) offset = stream_->Tell();
    type_error_ = "unmarshal type error: expected=" + std::string(expected) + ", got=" + got +
                  ", offset=" + std::to_string(offset);
  }

  static constexpr size_t kHere = static_cast<size_t>(-1);

  const rapidjson::MemoryStream* stream_;
  ProxyInstance* record_;
  int depth_ = 0;            // containers open around the current event
  bool root_is_object_ = false;
  int field_ = -1;           // field named by the last key of the root object
  std::optional<std::string> type_error_;
};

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

// The literal (true, false or null) that body[start, pos) begins, if the
// bytes before pos are a proper prefix of one.
const char* LiteralBefore(std::string_view body, size_t pos) {
  size_t start = pos;
  while (start > 0 && body[start - 1] >= 'a' && body[start - 1] <= 'z') --start;
  std::string_view prefix = body.substr(start, pos - start);
  if (prefix.empty()) return nullptr;
  for (const char* literal : {"true", "false", "null"}) {
    std::string_view lit(literal);
    if (prefix.size() < lit.size() && lit.substr(0, prefix.size()) == prefix) return literal;
  }
  return nullptr;
}

// Whether the byte at pos follows an odd run of backslashes (it is the
// character of an escape).
bool AfterEscape(std::string_view body, size_t pos) {
  size_t run = 0;
  while (run < pos && body[pos - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

std::string Describe(rapidjson::ParseErrorCode code, std::string_view body, size_t pos) {
  const std::string c = QuoteByte(static_cast<unsigned char>(body[pos]));
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "invalid character " + c + " looking for beginning of value";
    case rapidjson::kParseErrorValueInvalid:
      if (const char* literal = LiteralBefore(body, pos)) {
        size_t start = pos;
        while (start > 0 && body[start - 1] >= 'a' && body[start - 1] <= 'z') --start;
        return "invalid character " + c + " in literal " + literal + " (expecting " +
               QuoteByte(static_cast<unsigned char>(literal[pos - start])) + ")";
      }
      if (pos > 0 && body[pos - 1] == '-') return "invalid character " + c + " in numeric literal";
      return "invalid character " + c + " looking for beginning of value";
    case rapidjson::kParseErrorObjectMissName:
      return "invalid character " + c + " looking for beginning of object key string";
    case rapidjson::kParseErrorObjectMissColon:
      return "invalid character " + c + " after object key";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "invalid character " + c + " after object key:value pair";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "invalid character " + c + " after array element";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "invalid character " + c + " in string literal";
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (AfterEscape(body, pos)) return "invalid character " + c + " in string escape code";
      return "invalid character " + c + " in string literal";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid character " + c + " in \\u hexadecimal character escape";
    case rapidjson::kParseErrorNumberMissFraction:
      return "invalid character " + c + " after decimal point in numeric literal";
    case rapidjson::kParseErrorNumberMissExponent:
      return "invalid character " + c + " in exponent of numeric literal";
    default:
      return rapidjson::GetParseError_En(code);
  }
}

}  // namespace

Status DecodeProxyInstance(std::string_view body, ProxyInstance* record) {
  // The memory stream reads a zero byte at the end of the body; a zero byte
  // inside it stops the reader the same way, so the position at which the
  // reader stopped tells the two apart.
  rapidjson::MemoryStream stream(body.data(), body.size());
  RecordHandler handler(&stream, record);
  rapidjson::Reader reader;
  // Iterative: nesting depth is bounded by the body size, not by the stack.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  reader.Parse<kFlags>(stream, handler);
  if (!reader.HasParseError()) {
    if (handler.type_error()) return Status::Error(*handler.type_error());
    return Status::Ok();
  }
  const rapidjson::ParseErrorCode code = reader.GetParseErrorCode();
  size_t pos = stream.Tell();
  if (code == rapidjson::kParseErrorNumberTooBig) {
    // The reader gives up inside a number beyond the range of a double.
    while (pos < body.size() &&
           std::string_view("0123456789.eE+-").find(body[pos]) != std::string_view::npos) {
      ++pos;
    }
    if (pos >= body.size()) return Status::Error("unexpected EOF");
    return Status::Error("syntax error: offset=" + std::to_string(pos) +
                         ", error=numeric literal out of range");
  }
  if (pos >= body.size()) {
    return Status::Error(code == rapidjson::kParseErrorDocumentEmpty ? "EOF" : "unexpected EOF");
  }
  if (code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
    // A \u escape of a high surrogate not followed by one of a low surrogate.
    return Status::Error("syntax error: offset=" + std::to_string(pos) +
                         ", error=unpaired UTF-16 surrogate in \\u escape");
  }
  return Status::Error("syntax error: offset=" + std::to_string(pos + 1) +
                       ", error=" + Describe(code, body, pos));
}

}  // namespace zelvar::json
