// The worker pool: jobs run on its threads, queued jobs still run at
// shutdown, and jobs offered afterwards are refused.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelvar::http {
namespace {

TEST(WorkerPoolTest, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
  WorkerPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  // Two jobs hold both threads; ten more wait in the queue.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return open; });
      ++ran;
    }));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  std::thread opener([&] {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  });
  pool.Shutdown();
  opener.join();
  EXPECT_EQ(ran.load(), 12);
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 12);
}

TEST(WorkerPoolTest, RunsJobsAwayFromTheCaller) {
  WorkerPool pool(1);
  std::atomic<bool> other_thread{false};
  const auto caller = std::this_thread::get_id();
  ASSERT_TRUE(pool.Submit([&] { other_thread = std::this_thread::get_id() != caller; }));
  pool.Shutdown();
  EXPECT_TRUE(other_thread.load());
}

}  // namespace
}  // namespace zelvar::http
