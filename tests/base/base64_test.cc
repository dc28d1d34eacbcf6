/*
 * Checks the base64 codec in both directions: fixed texts against their bytes, malformed texts
 * against the exact error message, and byte strings encoded and decoded again. The decoder takes
 * the standard alphabet, insists on padding and skips line breaks.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zelvar::base64 {
namespace {

TEST(Base64Test, DecodesValidText) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
      {"Zm9vYg==\n", "foob"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    std::string out;
    Status st = Decode(c.text, &out);
    EXPECT_TRUE(st.ok()) << c.text << ": " << st.message();
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

// The position counts from zero. It names the offending byte, as 4 for the "!" in "Zm9v!", but an
// unpadded group cut off by the end of the text is reported at its first byte, so "Zm9" gives 0.
TEST(Base64Test, RefusesInvalidTextWithPosition) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},      // padding required
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},    // URL alphabet refused
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg=a", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    std::string out;
    Status st = Decode(c.text, &out);
    EXPECT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.message(), c.message) << c.text;
  }
}

TEST(Base64Test, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths run 0, 37, 74 up to 222. As 37 leaves remainder 1 when divided by 3, they pass
  // through all three padding cases.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string bytes = all.substr(0, n);
    std::string back;
    ASSERT_TRUE(Decode(Encode(bytes), &back).ok());
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(Encode("fo"), "Zm8=");
}

}  // namespace
}  // namespace zelvar::base64
