// LoopTasks: steps for the parts of many proxies, gathered by the loop
// each part runs on and posted as one task a loop. A live upgrade stops,
// exports and imports every proxy: posted one by one, ten thousand proxies'
// steps woke each loop thousands of times (the loop drains its queue
// between two posts) and the pause took 0.1 to 0.3 s; gathered, each loop
// wakes once a step. Used by one thread at a time.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "net/event_loop.h"

namespace zelvar::proxy {

class LoopTasks {
 public:
  // `task` runs on `loop`, after the tasks added for it before.
  void Add(net::EventLoop* loop, std::function<void()> task) {
    if (last_ >= byLoop_.size() || byLoop_[last_].first != loop) {
      last_ = 0;
      while (last_ < byLoop_.size() && byLoop_[last_].first != loop) ++last_;
      if (last_ == byLoop_.size()) byLoop_.emplace_back(loop, std::vector<std::function<void()>>());
    }
    byLoop_[last_].second.push_back(std::move(task));
  }

  // Posts each loop's tasks as one task of that loop, and starts anew.
  void Post() {
    for (auto& [loop, tasks] : byLoop_) {
      loop->Post([tasks = std::move(tasks)] {
        for (const std::function<void()>& task : tasks) task();
      });
    }
    byLoop_.clear();
    last_ = 0;
  }

 private:
  std::vector<std::pair<net::EventLoop*, std::vector<std::function<void()>>>> byLoop_;
  size_t last_ = 0;  // the entry of the last loop added to, for runs of one loop
};

}  // namespace zelvar::proxy
