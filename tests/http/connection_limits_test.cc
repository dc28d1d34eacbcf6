#include "http/connection_limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <limits>

namespace zelvar::http {
namespace {

TEST(ConnectionLimitsTest, HalfTheDescriptorsGoToTheApi) {
  EXPECT_EQ(ConnectionLimitFor(1024), 512u);
  EXPECT_EQ(ConnectionLimitFor(20001), 10000u);
  EXPECT_EQ(ConnectionLimitFor(uint64_t{1} << 20), 1u << 19);
  // A tiny limit still leaves room for a few management clients; a huge one
  // stays within what the library counts.
  EXPECT_EQ(ConnectionLimitFor(0), kMinConnections);
  EXPECT_EQ(ConnectionLimitFor(20), kMinConnections);
  EXPECT_LE(ConnectionLimitFor(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<unsigned>::max() / 2);
}

TEST(ConnectionLimitsTest, FollowsTheSoftDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 600;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < lowered.rlim_cur) {
    GTEST_SKIP() << "hard limit below 600";
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(ConnectionLimit(), 300u);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace zelvar::http
