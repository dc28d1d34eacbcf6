/*
 * Checks that a pool spreads proxies by load and that its default size comes from ZELVAR_LOOPS or
 * a fallback. Place raises a loop's proxy count and returns its Home; handing that Home to Leave
 * lowers the count again, so the tests read proxies(i) to follow the balance.
 */
#include "proxy/loop_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <vector>

namespace zelvar::proxy {
namespace {

TEST(LoopPoolTest, PlacesEachProxyOnTheLoopWithTheFewest) {
  LoopPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  std::vector<LoopPool::Home*> placed;
  for (int i = 0; i < 6; ++i) placed.push_back(pool.Place());
  EXPECT_EQ(std::set<LoopPool::Home*>(placed.begin(), placed.end()).size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pool.proxies(i), 2u);

  // Two leave one loop: the next two proxies go there.
  pool.Leave(placed[0]);
  // Relies on ties being broken in a repeating order, so that placed[3] is the same loop as
  // placed[0]. Its count drops from 2 to 0, and at 1 it is still the lowest for the second Place.
  pool.Leave(placed[3]);
  EXPECT_EQ(pool.Place(), placed[0]);
  EXPECT_EQ(pool.Place(), placed[0]);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pool.proxies(i), 2u);
}

// A proxy on several loops takes distinct ones, the least loaded first,
// and no more than the pool has.
TEST(LoopPoolTest, PlacesTheLoopsOfOneProxyOnDistinctLoopsTheLeastLoadedFirst) {
  LoopPool pool(4);
  LoopPool::Home* busy = pool.Place();  // loop 0 has one proxy
  const std::vector<LoopPool::Home*> three = pool.Place(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(std::set<LoopPool::Home*>(three.begin(), three.end()).size(), 3u);
  EXPECT_EQ(std::set<LoopPool::Home*>(three.begin(), three.end()).count(busy), 0u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(pool.proxies(i), 1u);
  const std::vector<LoopPool::Home*> all = pool.Place(9);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(std::set<LoopPool::Home*>(all.begin(), all.end()).size(), 4u);
  for (LoopPool::Home* h : all) pool.Leave(h);
  for (LoopPool::Home* h : three) pool.Leave(h);
  // The first placement was not given back: 1, then 2 with the nine asked for, then 1.
  EXPECT_EQ(pool.proxies(busy->index), 1u);
}

TEST(LoopPoolTest, SizeFollowsTheEnvironmentOrTheCpusTheProcessMayUse) {
  // Read with the variable unset, as the expected fallback for refused values such as 0, 1025 or
  // 4x.
  const size_t cpus = [] {
    unsetenv("ZELVAR_LOOPS");
    return LoopPool::DefaultSize();
  }();
  EXPECT_GE(cpus, 1u);
  struct Case {
    const char* value;
    size_t loops;
  };
  for (const Case& c : {Case{"3", 3}, Case{"1", 1}, Case{"1024", 1024}, Case{"0", cpus},
                        Case{"-2", cpus}, Case{"1025", cpus}, Case{"4x", cpus}, Case{"", cpus}}) {
    setenv("ZELVAR_LOOPS", c.value, 1);
    EXPECT_EQ(LoopPool::DefaultSize(), c.loops) << '"' << c.value << '"';
  }
  // The environment is process-wide, so the last value would otherwise reach later tests.
  unsetenv("ZELVAR_LOOPS");
}

}  // namespace
}  // namespace zelvar::proxy
