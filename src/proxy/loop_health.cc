/*
 * Scans a pool's loops in index order for an overlong round.
 */
#include "proxy/loop_health.h"

namespace zelvar::proxy {

std::optional<StuckLoop> FindStuckLoop(const LoopPool& pool, int64_t nowNs, int64_t limitNs) {
  for (size_t i = 0; i < pool.size(); ++i) {
    const int64_t started = pool.loop(i).RoundStartedNs();
    // A start of 0 is no round to time; subtracting it would give nowNs itself.
    if (started != 0 && nowNs - started > limitNs) return StuckLoop{i, nowNs - started};
  }
  return std::nullopt;
}

}  // namespace zelvar::proxy
