/*
 * Both queries apply one test, the age of a loop's current round at the caller's clock reading.
 */
#include "proxy/loop_health.h"

namespace zelvar::proxy {

namespace {

bool Stuck(const LoopPool& pool, size_t i, int64_t nowNs, int64_t limitNs) {
  const int64_t started = pool.loop(i).RoundStartedNs();
  // A start of 0 means no round is timed, so the loop passes; an age exactly equal to the limit
  // passes too.
  return started != 0 && nowNs - started > limitNs;
}

}  // namespace

std::optional<StuckLoop> FindStuckLoop(const LoopPool& pool, int64_t nowNs, int64_t limitNs) {
  for (size_t i = 0; i < pool.size(); ++i) {
    if (Stuck(pool, i, nowNs, limitNs)) return StuckLoop{i, nowNs - pool.loop(i).RoundStartedNs()};
  }
  return std::nullopt;
}

size_t CountStuckLoops(const LoopPool& pool, int64_t nowNs, int64_t limitNs) {
  size_t n = 0;
  for (size_t i = 0; i < pool.size(); ++i) n += Stuck(pool, i, nowNs, limitNs) ? 1 : 0;
  return n;
}

}  // namespace zelvar::proxy
