// Quoting of user text in parser messages: what is escaped and what is
// copied, for ASCII, control bytes, invalid UTF-8 and invisible characters.
#include "flags/quote.h"

#include <gtest/gtest.h>

namespace zelvar::flags {
namespace {

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                   // invalid bytes, truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                        // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                // surrogate
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},  // C1, no-break space, soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf", R"("\u200b\u202e\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, CharacterUsesSingleQuotes) {
  EXPECT_EQ(QuoteChar("x"), "'x'");
  EXPECT_EQ(QuoteChar("'"), R"('\'')");
  EXPECT_EQ(QuoteChar("\""), R"('"')");
  EXPECT_EQ(QuoteChar("\n"), R"('\n')");
  EXPECT_EQ(QuoteChar("\xc3\xa9"), "'\xc3\xa9'");
  EXPECT_EQ(QuoteChar("\xff"), R"('\xff')");
}

TEST(QuoteTest, CharLengthFollowsUtf8) {
  EXPECT_EQ(CharLength(""), 0u);
  EXPECT_EQ(CharLength("ab"), 1u);
  EXPECT_EQ(CharLength("\xc3\xa9x"), 2u);
  EXPECT_EQ(CharLength("\xe2\x82\xac"), 3u);
  EXPECT_EQ(CharLength("\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(CharLength("\xe2\x82"), 1u);  // truncated: one byte at a time
  EXPECT_EQ(CharLength("\x80"), 1u);
}

}  // namespace
}  // namespace zelvar::flags
