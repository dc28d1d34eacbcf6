// Eventually: waits, within a bound, for a condition that another thread
// makes true, for tests of concurrent code. The bound only catches a hang;
// a slow machine merely waits longer.
#pragma once

#include <chrono>
#include <thread>

namespace zelvar::testing {

template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zelvar::testing
