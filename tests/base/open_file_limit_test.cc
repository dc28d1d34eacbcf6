// Raising the open-file limit of this very process from a lowered soft
// limit up to the hard one.
#include "base/open_file_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(OpenFileLimitTest, RaisesSoftLimitToHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  Status status = RaiseOpenFileLimit();
  ASSERT_TRUE(status.ok()) << status.message();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  } else {
    EXPECT_GT(after.rlim_cur, 64u);
  }
  // Already at the hard limit: nothing to do, still ok.
  EXPECT_TRUE(RaiseOpenFileLimit().ok());
}

}  // namespace
}  // namespace zelvar
