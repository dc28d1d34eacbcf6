// Loop health: whether every loop of a pool completes its rounds. A loop
// that waits for events is healthy however long it waits; one whose round
// has run for longer than the limit is stuck in a handler. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "proxy/loop_pool.h"

namespace zelvar::proxy {

// A round longer than this makes a loop stuck (liveness probe, watchdog).
inline constexpr int64_t kStuckRoundNs = 2000000000;

struct StuckLoop {
  size_t index = 0;     // the loop's place in its pool
  int64_t roundNs = 0;  // how long its round has run so far
};

// The first loop of `pool` whose round began more than `limitNs` before
// `nowNs`, if any.
std::optional<StuckLoop> FindStuckLoop(const LoopPool& pool, int64_t nowNs,
                                       int64_t limitNs = kStuckRoundNs);

// How many loops of `pool` are stuck so (for /metrics).
size_t CountStuckLoops(const LoopPool& pool, int64_t nowNs, int64_t limitNs = kStuckRoundNs);

}  // namespace zelvar::proxy
