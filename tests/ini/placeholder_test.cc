// Bounds of placeholder expansion: values that name themselves or each
// other must neither loop nor grow without limit.
#include "ini/placeholder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ini/store.h"

namespace zelvar::ini {
namespace {

// Every "%(name)s" in `text` removed; what is left must be `rest`.
bool OnlyPlaceholders(std::string text, const std::string& name, const std::string& rest) {
  const std::string p = "%(" + name + ")s";
  for (size_t at = text.find(p); at != std::string::npos; at = text.find(p)) text.erase(at, p.size());
  return text == rest;
}

TEST(PlaceholderTest, StopsAfterNinetyNineRounds) {
  Store store;
  ASSERT_TRUE(store.LoadText("roomId=x%(roomId)s\n").ok());
  EXPECT_EQ(store.Get("roomId"), std::string(kMaxExpansionRounds + 1, 'x') + "%(roomId)s");
}

TEST(PlaceholderTest, SelfDoublingValueStopsBeforeTheSizeLimit) {
  Store store;
  ASSERT_TRUE(store.LoadText("roomId=%(roomId)s%(roomId)s\n").ok());
  std::string v = store.Get("roomId").value();
  EXPECT_LE(v.size(), kMaxExpandedSize);
  EXPECT_GT(v.size(), kMaxExpandedSize / 2);  // it did expand as far as allowed
  EXPECT_TRUE(OnlyPlaceholders(v, "roomId", ""));
}

TEST(PlaceholderTest, KeysNamingEachOtherStopBeforeTheSizeLimit) {
  Store store;
  ASSERT_TRUE(store.LoadText("a=<%(b)s%(b)s>\nb=%(a)s%(a)s\nroomId=%(a)s\n").ok());
  std::string v = store.Get("roomId").value();
  EXPECT_LE(v.size(), kMaxExpandedSize);
  EXPECT_GT(v.size(), kMaxExpandedSize / 4);
}

TEST(PlaceholderTest, GrowsUpToExactlyTheLimit) {
  const std::string placeholder = "%(k)s";
  const std::string fits(kMaxExpandedSize - 2, 'a');
  std::string value;
  auto lookup = [&](std::string_view name) { return name == "k" ? &value : nullptr; };

  value = fits;
  EXPECT_EQ(ExpandPlaceholders("<" + placeholder + ">", lookup), "<" + fits + ">");

  value = fits + "a";  // one byte too many: left as written
  EXPECT_EQ(ExpandPlaceholders("<" + placeholder + ">", lookup), "<" + placeholder + ">");
}

TEST(PlaceholderTest, StopKeepsWhatWasExpandedAndTheRestAsWritten) {
  std::string small = "s";
  std::string big(kMaxExpandedSize, 'b');
  std::map<std::string, const std::string*, std::less<>> keys = {{"s", &small}, {"b", &big}};
  auto lookup = [&](std::string_view name) {
    auto it = keys.find(name);
    return it == keys.end() ? nullptr : it->second;
  };
  EXPECT_EQ(ExpandPlaceholders("%(s)s %(b)s %(s)s", lookup), "s %(b)s %(s)s");
}

TEST(PlaceholderTest, ShrinkingReplacementsApplyToLongValues) {
  std::string empty;
  auto lookup = [&](std::string_view name) { return name == "e" ? &empty : nullptr; };
  std::string long_value(2 * kMaxExpandedSize, 'x');
  EXPECT_EQ(ExpandPlaceholders(long_value + "%(e)s|", lookup), long_value + "|");
}

TEST(PlaceholderTest, LongValuesScanNoMoreThanAllRoundsOfTheLimit) {
  // Two keys that name each other: every round changes the value and none
  // grows it, so only the work bound ends the rounds early.
  std::string x = "%(y)s", y = "%(x)s";
  int lookups = 0;
  auto lookup = [&](std::string_view name) {
    ++lookups;
    return name == "x" ? &x : &y;
  };
  std::string value;
  while (value.size() < 4 * kMaxExpandedSize) value += x;
  std::string result = ExpandPlaceholders(value, lookup);
  EXPECT_EQ(result.size(), value.size());
  EXPECT_TRUE(OnlyPlaceholders(result, "x", "") || OnlyPlaceholders(result, "y", ""));
  // Each lookup stands for one five-byte placeholder scanned.
  EXPECT_GT(lookups, 0);
  EXPECT_LE(static_cast<size_t>(lookups) * x.size(), kMaxExpansionRounds * kMaxExpandedSize);
}

}  // namespace
}  // namespace zelvar::ini
