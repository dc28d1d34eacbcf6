// Value parsing: integers with base prefixes and sign over the full signed
// 64-bit range, switch words, and integer ranges.
#include "flags/value.h"

#include <gtest/gtest.h>

namespace zelvar::flags {
namespace {

// The base comes from the prefix: 0x or 0X means hexadecimal and a plain leading 0 means octal, so
// "010" is 8 and "-017" is -(8 + 7) = -15. Both ends of the range must parse in every base shown;
// the magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be read as a positive
// int64_t and negated afterwards.
TEST(ParseInt64Test, AcceptsPrefixesAndSigns) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x2000", 8192},
      {"0X1f", 31},
      {"0xABCdef", 0xabcdef},
      {"-0x10", -16},
      {"010", 8},
      {"-017", -15},
      {"00", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"0777777777777777777777", INT64_MAX},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so a parse that reports success without storing a result fails the
    // comparison below.
    int64_t got = 12345;
    Status status = ParseInt64(c.in, &got);
    EXPECT_TRUE(status.ok()) << c.in << ": " << status.message();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// Two reasons are kept apart: text that is no number at all, and a well-formed number that does
// not fit. 18446744073709551616 is 2^64, which would wrap to 0 in an unsigned 64-bit accumulator
// that did not check for overflow.
TEST(ParseInt64Test, RefusesWithReason) {
  struct Case {
    const char* in;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", kInvalidSyntax},
      {"-", kInvalidSyntax},
      {"+", kInvalidSyntax},
      {"abc", kInvalidSyntax},
      {"0x", kInvalidSyntax},
      {"-0x", kInvalidSyntax},
      {"08", kInvalidSyntax},
      {"0xg", kInvalidSyntax},
      {"0b101", kInvalidSyntax},
      {"1_000", kInvalidSyntax},
      {" 1", kInvalidSyntax},
      {"1 ", kInvalidSyntax},
      {"1.5", kInvalidSyntax},
      {"1e3", kInvalidSyntax},
      {"--1", kInvalidSyntax},
      {"+-1", kInvalidSyntax},
      {"99999999999999999999x", kInvalidSyntax},  // syntax is judged before range
      {"9223372036854775808", kOutOfRange},
      {"-9223372036854775809", kOutOfRange},
      {"0x8000000000000000", kOutOfRange},
      {"01000000000000000000000", kOutOfRange},
      {"18446744073709551616", kOutOfRange},
      {"99999999999999999999999999999999", kOutOfRange},
  };
  for (const Case& c : cases) {
    // A refused text must leave the caller's variable alone, even when valid digits come before
    // the bad character, as in "1_000".
    int64_t got = 7;
    Status status = ParseInt64(c.in, &got);
    EXPECT_FALSE(status.ok()) << c.in;
    EXPECT_EQ(status.message(), c.reason) << c.in;
    EXPECT_EQ(got, 7) << c.in;
  }
}

// Words match as wholes in three spellings each, so "tRUE" is refused although "TRUE", "true" and
// "True" pass. In the accepting loops the variable starts at the opposite value, which proves that
// the parse stored something.
TEST(ParseSwitchTest, AcceptsOnlyTheListedWords) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool got = false;
    EXPECT_TRUE(ParseSwitch(on, &got).ok()) << on;
    EXPECT_TRUE(got) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool got = true;
    EXPECT_TRUE(ParseSwitch(off, &got).ok()) << off;
    EXPECT_FALSE(got) << off;
  }
  for (const char* bad : {"", "yes", "on", "tRUE", "2", " true", "true "}) {
    bool got = true;
    Status status = ParseSwitch(bad, &got);
    EXPECT_EQ(status.message(), kNotSwitch) << bad;
    EXPECT_TRUE(got) << bad;
  }
}

TEST(Int64ValueTest, RangeRefusesOutsideValuesAndKeepsTheSetting) {
  int64_t target = 0;
  Int64Value value(&target, 4096, 1, 65535);
  EXPECT_EQ(target, 4096);
  // A value with bounds names them in its message, and the same text covers a number too large for
  // int64_t. Syntax errors keep their general reason, as "abc" shows below.
  const std::string range = "value out of range: must be between 1 and 65535";
  for (const char* bad : {"0", "-1", "65536", "0x10000", "9223372036854775808"}) {
    EXPECT_EQ(value.Set(bad).message(), range) << bad;
    EXPECT_EQ(target, 4096) << bad;
  }
  EXPECT_EQ(value.Set("abc").message(), kInvalidSyntax);
  // Both bounds are inclusive: 1 and 0xffff = 65535 are taken, while 0x10000 = 65536 was refused
  // above.
  EXPECT_TRUE(value.Set("1").ok());
  EXPECT_EQ(target, 1);
  EXPECT_TRUE(value.Set("0xffff").ok());
  EXPECT_EQ(target, 65535);
}

TEST(ValueTest, DefaultNotesShowOnlyNonZeroDefaults) {
  bool on = false, off = false;
  int64_t number = 0, zero = 0;
  std::string text, empty;
  EXPECT_EQ(SwitchValue(&off, false).DefaultNote(), "");
  EXPECT_EQ(SwitchValue(&on, true).DefaultNote(), "true");
  EXPECT_EQ(Int64Value(&number, -5).DefaultNote(), "-5");
  EXPECT_EQ(Int64Value(&zero, 0).DefaultNote(), "");
  EXPECT_EQ(StringValue(&text, "./a \"b\"").DefaultNote(), R"("./a \"b\"")");
  EXPECT_EQ(StringValue(&empty, "").DefaultNote(), "");
}

}  // namespace
}  // namespace zelvar::flags
