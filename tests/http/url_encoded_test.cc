// The URL-encoded form parser used for bodies and query strings.
#include "http/url_encoded.h"

#include <gtest/gtest.h>

namespace zelvar::http {
namespace {

// A pair is split at its first "=", and escaped separators do not split: "a=x=y" gives the value
// "x=y", and the %26 and %3d in "n=a+b%20c%2B%26%3d" end up inside one value as & and =. Empty
// pieces between "&" give no field, while a bare "b" gives a field with an empty value.
TEST(UrlEncodedTest, ParsesPairsInOrder) {
  struct Case {
    const char* text;
    std::vector<FormField> fields;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"n=a+b%20c%2B%26%3d", {{"n", "a b c+&="}}},
      {"%41%62=%e2%82%ac", {{"Ab", "\xe2\x82\xac"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a;b=1", {{"a;b", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<FormField> fields;
    ASSERT_TRUE(ParseUrlEncoded(c.text, &fields).ok());
    EXPECT_EQ(fields, c.fields);
  }
}

TEST(UrlEncodedTest, RefusesMalformedEscapesAndAppendsNothing) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=1&b=%4", "invalid URL escape \"%4\""},
      {"a=%", "invalid URL escape \"%\""},
      {"%g1=1", "invalid URL escape \"%g1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with one field, so a size of 1 afterwards shows that a=1, valid and ahead of the bad
    // escape in "a=1&b=%4", was not appended either.
    std::vector<FormField> fields = {{"kept", "x"}};
    Status status = ParseUrlEncoded(c.text, &fields);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(fields.size(), 1u);
  }
}

}  // namespace
}  // namespace zelvar::http
