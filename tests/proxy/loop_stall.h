// LoopStall: holds every loop of the process's pool in a task of the test's
// until Release (or destruction), so that no proxy reads, sends or closes
// meanwhile. The test's own thread stays free.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "proxy/loop_pool.h"

namespace zelvar::proxy {

class LoopStall {
 public:
  LoopStall() {
    LoopPool& pool = DefaultLoopPool();
    // Each placement takes the loop with the fewest proxies, so enough of
    // them reach every loop; they are given back at once.
    std::vector<LoopPool::Home*> placed;
    std::set<LoopPool::Home*> homes;
    for (int i = 0; i < 4096 && homes.size() < pool.size(); ++i) {
      placed.push_back(pool.Place());
      homes.insert(placed.back());
    }
    for (LoopPool::Home* home : placed) pool.Leave(home);
    for (LoopPool::Home* home : homes) {
      home->loop.Post([state = state_] {
        std::unique_lock<std::mutex> lock(state->mu);
        ++state->held;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->released; });
      });
    }
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->held == homes.size(); });
  }
  ~LoopStall() { Release(); }
  LoopStall(const LoopStall&) = delete;
  LoopStall& operator=(const LoopStall&) = delete;

  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t held = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelvar::proxy
