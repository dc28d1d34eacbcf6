/*
 * Drives the resolver with a substitute lookup whose outcome depends on the text it is given, and
 * checks which results arrive, how often, and that one-off jobs stay off the calling thread. Work
 * runs on the resolver's workers while the test thread polls with Eventually, so counters shared
 * between them are atomic and strings sit behind a mutex. A lookup or job can be held inside a
 * worker on a condition variable; because the resolver's destructor waits for its workers,
 * whatever is held must be let go before that wait can end.
 */
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/eventually.h"

namespace zelvar::net {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// A lookup that hangs on "hang:1" until released and answers everything
// else at once.
struct FakeLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> hanging{0};

  Resolver::Lookup Fn() {
    return [this](const std::string& text, UdpAddress* out) {
      if (text == "hang:1") {
        // Counted before the wait and never taken back, so a test that sees 1 knows a worker is
        // occupied.
        ++hanging;
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers a release that comes before the wait. The flag is never cleared, so
        // later "hang:1" lookups fail at once instead of blocking.
        cv.wait(lock, [this] { return released; });
        return Status::Error("gave up");
      }
      if (text == "bad") return Status::Error("no such host");
      return UdpAddress::Resolve(text, out);
    };
  }
  void Release() {
    {
      // Setting the flag under the mutex keeps the notification from falling between a waiter's
      // check and its sleep.
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(ResolverTest, ResolvesPeriodicallyAndDeliversFailures) {
  FakeLookup fake;
  Resolver resolver(2, fake.Fn());
  std::atomic<int> good{0}, bad{0};
  std::mutex mu;
  std::string lastAddr, lastError;
  auto a = resolver.Schedule("127.0.0.1:53", 2000000, [&](const Status& st, const UdpAddress& addr) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(st.ok());
    lastAddr = addr.String();
    ++good;
  });
  auto b = resolver.Schedule("bad", 2000000, [&](const Status& st, const UdpAddress&) {
    std::lock_guard<std::mutex> lock(mu);
    lastError = st.message();
    ++bad;
  });
  // Three of each shows that a failed lookup leaves its entry scheduled, just as a successful one
  // does.
  EXPECT_TRUE(Eventually([&] { return good >= 3 && bad >= 3; }));
  resolver.Cancel(a);
  resolver.Cancel(b);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lastAddr, "127.0.0.1:53");
  EXPECT_EQ(lastError, "no such host");
}

TEST(ResolverTest, AHangingLookupHoldsUpOnlyItsOwnWorker) {
  FakeLookup fake;
  Resolver resolver(2, fake.Fn());
  // Before the resolver waits for its workers, on every way out.
  struct ReleaseOnExit {
    FakeLookup& fake;
    // Locals are destroyed in reverse order, so this runs ahead of the resolver's destructor, also
    // when a failed ASSERT_TRUE returns early.
    ~ReleaseOnExit() { fake.Release(); }
  } release{fake};
  auto hang = resolver.Schedule("hang:1", 1000000, [](const Status&, const UdpAddress&) {});
  // Without this wait the other entry could reach its count before any worker was blocked, proving
  // nothing.
  ASSERT_TRUE(Eventually([&] { return fake.hanging == 1; }));
  std::atomic<int> others{0};
  auto fast = resolver.Schedule("127.0.0.1:1", 1000000,
                                [&](const Status&, const UdpAddress&) { ++others; });
  EXPECT_TRUE(Eventually([&] { return others >= 20; }));
  resolver.Cancel(fast);
  resolver.Cancel(hang);
}

TEST(ResolverTest, AnEntrysOwnLookupStandsInForTheResolversForThatEntryOnly) {
  // Declared before the resolver: a lookup or delivery under way at
  // Cancel may still use them until the resolver is gone.
  FakeLookup fake;
  std::atomic<int> own_calls{0}, own_ok{0}, shared_failed{0};
  std::mutex mu;
  std::string own_addr;
  Resolver resolver(2, fake.Fn());
  // Both entries use the text "bad", which the shared lookup refuses, so a success can only come
  // from this entry's own lookup.
  auto own = resolver.Schedule(
      "bad", 1000000,
      [&](const Status& st, const UdpAddress& addr) {
        if (!st.ok()) return;
        std::lock_guard<std::mutex> lock(mu);
        own_addr = addr.String();
        ++own_ok;
      },
      [&own_calls](const std::string&, UdpAddress* out) {
        ++own_calls;
        return UdpAddress::Resolve("10.0.0.1:53", out);
      });
  auto shared = resolver.Schedule("bad", 1000000, [&](const Status& st, const UdpAddress&) {
    if (!st.ok()) ++shared_failed;
  });
  EXPECT_TRUE(Eventually([&] { return own_ok >= 3 && shared_failed >= 3; }));
  resolver.Cancel(own);
  resolver.Cancel(shared);
  EXPECT_GE(own_calls, 3);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(own_addr, "10.0.0.1:53");
}

TEST(ResolverTest, NothingIsDeliveredAfterCancelOnceTheLookupUnderWayEnds) {
  FakeLookup fake;
  Resolver resolver(3, fake.Fn());
  std::atomic<int> delivered{0};
  std::vector<Resolver::Handle> handles;
  for (int i = 0; i < 50; ++i) {
    handles.push_back(resolver.Schedule("127.0.0.1:" + std::to_string(i + 1), 500000,
                                        [&](const Status&, const UdpAddress&) { ++delivered; }));
  }
  // With 50 entries, 100 deliveries mean that at least one entry has repeated before the
  // cancelling starts.
  EXPECT_TRUE(Eventually([&] { return delivered >= 100; }));
  for (auto& h : handles) resolver.Cancel(h);
  EXPECT_EQ(resolver.scheduled(), 0u);
  std::this_thread::sleep_for(20ms);  // lookups under way at Cancel have ended
  const int settled = delivered;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered, settled);
}

}  // namespace
}  // namespace zelvar::net

namespace zelvar::net {
namespace {

// One-off jobs run on the workers, not on the caller, each once: while one
// hangs, the others and the periodic lookups go on; jobs still queued when
// the resolver goes run all the same.
TEST(ResolverTest, JobsRunOnceOnTheWorkersAndNoneIsLost) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  {
    Resolver resolver(2);
    const std::thread::id caller = std::this_thread::get_id();
    // Holds one of the two workers until the flag opens, leaving the other for the ten short jobs
    // and the periodic entry.
    ASSERT_TRUE(resolver.Run([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return open; });
      ++ran;
    }));
    std::atomic<int> delivered{0};
    auto handle = resolver.Schedule("127.0.0.1:1", 1000000,
                                    [&](const Status&, const UdpAddress&) { ++delivered; });
    std::atomic<bool> elsewhere{true};
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(resolver.Run([&] {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        ++ran;
      }));
    }
    // The held job adds to the count only after it is let go, so exactly 10 here means the short
    // jobs alone have run.
    EXPECT_TRUE(Eventually([&] { return ran.load() == 10 && delivered.load() >= 2; }));
    EXPECT_TRUE(elsewhere.load());
    resolver.Cancel(handle);
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Leaving the block destroyed the resolver, which waited for the held job: 10 + 1 = 11.
  EXPECT_EQ(ran.load(), 11);

  // One worker, hanging, with jobs queued behind it while the resolver goes.
  ran = 0;
  // No lock is needed, as the first resolver's workers are gone.
  open = false;
  auto resolver = std::make_unique<Resolver>(1);
  ASSERT_TRUE(resolver->Run([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(resolver->Run([&] { ++ran; }));
  // The destructor blocks until the held job returns, so it runs on its own thread while this one
  // stays free to open the flag.
  std::thread ending([&] { resolver.reset(); });
  std::this_thread::sleep_for(50ms);  // most likely inside the destructor by now
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  ending.join();
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace zelvar::net
