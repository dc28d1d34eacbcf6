/*
 * Feeds setting texts through HoldLimitFor and compares the nanoseconds, batch size and validity
 * flag that come back; rejected text must still yield a usable default.
 */
#include "net/hold_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvar::net {
namespace {

TEST(HoldLimitTest, TheSettingIsWholeMicrosecondsInRangeAndAnythingElseTakesTheDefault) {
  struct Case {
    const char* setting;
    bool valid;
    int64_t ns;
    unsigned batch;
  };
  // The accepted rows fit a batch of ns / 18000 rounded down, but at least 1: 500000 gives 27, and
  // 0 gives 1.
  const Case cases[] = {
      {nullptr, false, 150000, 8},
      {"", false, 150000, 8},
      {"150", true, 150000, 8},
      {"0", true, 0, 1},
      {"500", true, 500000, 27},
      {"2000", true, 2000000, 111},
      {"2001", false, 150000, 8},
      {"99999999999999999999", false, 150000, 8},  // past the integer's range
      {"-1", false, 150000, 8},
      {"+5", false, 150000, 8},
      {" 5", false, 150000, 8},
      {"5us", false, 150000, 8},
      {"1.5", false, 150000, 8},
  };
  for (const Case& c : cases) {
    const std::string name = c.setting ? c.setting : "(unset)";
    // Starts as the opposite of the expected flag, so a call that never writes it fails the check.
    bool valid = !c.valid;
    const HoldLimit got = HoldLimitFor(c.setting, &valid);
    EXPECT_EQ(valid, c.valid) << name;
    EXPECT_EQ(got.ns, c.ns) << name;
    EXPECT_EQ(got.batch, c.batch) << name;
  }
  // The default limit is the one the setting's default gives.
  const HoldLimit plain;
  EXPECT_EQ(plain.ns, HoldLimit::ForMicros(HoldLimit::kDefaultMicros).ns);
  EXPECT_EQ(plain.batch, HoldLimit::ForMicros(HoldLimit::kDefaultMicros).batch);
}

}  // namespace
}  // namespace zelvar::net
