/*
 * Runs small tables of input through the JSON string escaper and compares the exact output bytes.
 * The tables cover control bytes and quotes, then UTF-8 handling, then the mode that also escapes
 * HTML characters.
 */
#include "json/escape.h"

#include <gtest/gtest.h>

namespace zelvar::json {
namespace {

std::string Escaped(std::string_view text, HtmlEscape html = HtmlEscape::kNo) {
  std::string out;
  AppendEscaped(&out, text, html);
  return out;
}

TEST(EscapeTest, EscapesQuotesBackslashAndControlBytes) {
  // Both sides are std::string so that a row can hold a NUL byte: the explicit length 3 keeps it,
  // where a bare literal would end there.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"<&>", "<&>"},  // only the HTML-safe mode touches these
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

TEST(EscapeTest, CopiesValidUtf8AndReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", "\\ufffd"},
      {"a\xc3", "a\\ufffd"},                        // truncated sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},               // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},    // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x82x", "\\ufffd\\ufffdx"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in), c.out);
}

TEST(EscapeTest, HtmlSafeModeEscapesAngleBracketsAndAmpersand) {
  EXPECT_EQ(Escaped("<a href=\"x\">&</a>", HtmlEscape::kYes),
            "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e");
}

}  // namespace
}  // namespace zelvar::json
