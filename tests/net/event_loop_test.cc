#include "net/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/clock.h"
#include "net/receive_queue.h"
#include "support/eventually.h"
#include "support/net.h"

namespace zelvar::net {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Every behaviour of the loop holds on both backends; io_uring cases are
// skipped where the kernel or a system-call filter refuses it.
class EventLoopTest : public ::testing::TestWithParam<IoBackend> {
 protected:
  void SetUp() override {
    std::string why;
    if (GetParam() == IoBackend::kUring && !UringAvailable(&why)) GTEST_SKIP() << why;
  }
  IoBackend backend() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, EventLoopTest,
                         ::testing::Values(IoBackend::kEpoll, IoBackend::kUring),
                         [](const auto& p) { return IoBackendName(p.param); });

TEST_P(EventLoopTest, PostedTasksRunInOrderOnTheLoopThread) {
  EventLoop loop(EventLoop::Polling::kWhenItPays, backend());
  EXPECT_EQ(loop.backend(), backend());
  std::vector<int> seen;
  std::atomic<bool> wrongThread{false};
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] {
      if (!loop.IsInLoopThread()) wrongThread = true;
      seen.push_back(i);
    });
  }
  loop.RunAndWait([] {});
  EXPECT_FALSE(wrongThread);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(loop.IsInLoopThread());
}

// The round stamp tells a loop that waits for events (idle: 0, however
// long) from one held inside a round (its start, which grows old), for both
// kinds of waiting: polling first, or sleeping at once.
TEST_P(EventLoopTest, RoundStampIsZeroWhileWaitingAndTheRoundStartWhileBusy) {
  for (EventLoop::Polling polling : {EventLoop::Polling::kWhenItPays, EventLoop::Polling::kNever}) {
    EventLoop loop(polling, backend());
    loop.RunAndWait([] {});
    EXPECT_TRUE(Eventually([&] { return loop.RoundStartedNs() == 0; }));
    std::atomic<bool> release{false};
    std::atomic<int64_t> seenInside{-1};
    const int64_t before = MonotonicNanos();
    loop.Post([&] {
      seenInside = loop.RoundStartedNs();
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(Eventually([&] { return seenInside.load() != -1; }));
    EXPECT_GE(seenInside.load(), before);
    EXPECT_EQ(loop.RoundStartedNs(), seenInside.load()) << "the stamp stays while the round runs";
    release = true;
    EXPECT_TRUE(Eventually([&] { return loop.RoundStartedNs() == 0; }));
  }
}

TEST_P(EventLoopTest, TimersFireOnTheLoopAndStopWhenCancelled) {
  EventLoop loop(EventLoop::Polling::kWhenItPays, backend());
  std::atomic<int> periodic{0}, cancelled{0}, once{0};
  TimerQueue::Id dropped;
  loop.RunAndWait([&] {
    loop.AddTimer(1000000, 1000000, [&] { ++periodic; });
    loop.AddTimer(0, 0, [&] { ++once; });
    dropped = loop.AddTimer(20000000, 0, [&] { ++cancelled; });
    loop.CancelTimer(dropped);
  });
  EXPECT_TRUE(Eventually([&] { return periodic >= 5 && once == 1; }));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);
}

// Two datagram sockets that are both readable in one round; whichever
// handler runs first unwatches and closes the other, whose event may
// already have been taken from the kernel.
struct PairHandler : EventLoop::Handler {
  EventLoop* loop = nullptr;
  int fds[2] = {-1, -1};
  EventLoop::Token tokens[2] = {0, 0};
  std::atomic<int> runs[2] = {0, 0};
  void OnReadable(uint64_t arg) override {
    ++runs[arg];
    char b[16];
    while (::recv(fds[arg], b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    const uint64_t other = 1 - arg;
    if (fds[other] >= 0) {
      loop->Unwatch(fds[other], tokens[other]);
      ::close(fds[other]);
      fds[other] = -1;
    }
  }
};

TEST_P(EventLoopTest, AHandlerNeverRunsAfterItsDescriptorWasUnwatched) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    EventLoop loop(EventLoop::Polling::kWhenItPays, backend());
    PairHandler h;
    h.loop = &loop;
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, b), 0);
    h.fds[0] = a[0];
    h.fds[1] = b[0];
    // Both become readable before the loop can look at either.
    loop.RunAndWait([&] {
      ASSERT_EQ(::send(a[1], "x", 1, 0), 1);
      ASSERT_EQ(::send(b[1], "x", 1, 0), 1);
      h.tokens[0] = loop.Watch(h.fds[0], &h, 0);
      h.tokens[1] = loop.Watch(h.fds[1], &h, 1);
    });
    ASSERT_TRUE(Eventually([&] { return h.runs[0] + h.runs[1] >= 1; }));
    loop.RunAndWait([] {});
    EXPECT_EQ(h.runs[0] + h.runs[1], 1);
    loop.RunAndWait([&] {
      for (int i = 0; i < 2; ++i) {
        if (h.fds[i] >= 0) {
          loop.Unwatch(h.fds[i], h.tokens[i]);
          ::close(h.fds[i]);
        }
      }
    });
    ::close(a[1]);
    ::close(b[1]);
  }
}

// A handler that reads one datagram per call leaves the rest behind; the
// loop reports the descriptor again until it is drained (level triggered),
// on both backends, whether or not more data arrives.
struct OnePerCall : EventLoop::Handler {
  int fd = -1;
  std::atomic<int> read{0};
  void OnReadable(uint64_t) override {
    char b[16];
    if (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) ++read;
  }
};

TEST_P(EventLoopTest, DataLeftBehindIsReportedAgain) {
  for (EventLoop::Polling polling : {EventLoop::Polling::kWhenItPays, EventLoop::Polling::kNever}) {
    EventLoop loop(polling, backend());
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, s), 0);
    OnePerCall h;
    h.fd = s[0];
    EventLoop::Token token = 0;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(::send(s[1], "x", 1, 0), 1);
    loop.RunAndWait([&] { token = loop.Watch(s[0], &h, 7); });
    EXPECT_TRUE(Eventually([&] { return h.read == 5; }));
    loop.RunAndWait([&] { loop.Unwatch(s[0], token); });
    ::close(s[0]);
    ::close(s[1]);
  }
}

// A socket unwatched and closed on the loop is gone at once: its address
// can be bound again right away (a request still pending in the kernel
// would hold the socket open), and the descriptor number, reused for a new
// watch in the same round, reports only to its new handler.
TEST_P(EventLoopTest, AnUnwatchedSocketIsReleasedAndItsNumberReusedSafely) {
  EventLoop loop(EventLoop::Polling::kWhenItPays, backend());
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(testing::FreeUdpPort());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const socklen_t len = sizeof addr;
    OnePerCall old, fresh;
    old.fd = fd;
    EventLoop::Token token = 0;
    loop.RunAndWait([&] { token = loop.Watch(fd, &old, 1); });
    // The old socket is closed while its readiness request is pending, or
    // (every other attempt) after it became readable in the same task,
    // before the loop could run its handler; a new pair takes its number.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    int pair[2] = {-1, -1};
    EventLoop::Token freshToken = 0;
    loop.RunAndWait([&] {
      if (attempt % 2 == 1) {
        ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), len), 1);
      }
      loop.Unwatch(fd, token);
      ::close(fd);
      const int again = ::socket(AF_INET, SOCK_DGRAM, 0);
      EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&addr), len), 0) << "attempt " << attempt;
      ::close(again);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
      fresh.fd = pair[0];
      freshToken = loop.Watch(pair[0], &fresh, 2);
    });
    ASSERT_EQ(::send(pair[1], "y", 1, 0), 1);
    EXPECT_TRUE(Eventually([&] { return fresh.read == 1; }));
    loop.RunAndWait([&] { loop.Unwatch(pair[0], freshToken); });
    EXPECT_EQ(old.read, 0);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(sender);
  }
}

// Sockets that stay readable, as ones a sender keeps full: each call looks
// at the datagram waiting, as a handler reads one, and leaves it there.
struct BusySockets : EventLoop::Handler {
  EventLoop* loop = nullptr;
  std::vector<std::unique_ptr<testing::UdpSocket>> sockets;
  size_t count = 0;  // the first `count` sockets are watched
  std::vector<EventLoop::Token> tokens;
  std::vector<uint64_t> calls;  // loop thread only
  std::atomic<uint64_t> total{0};
  std::atomic<size_t> served{0};  // sockets called at least once
  void OnReadable(uint64_t arg) override {
    if (calls[arg]++ == 0) ++served;
    total.fetch_add(1, std::memory_order_relaxed);
    if (const ReceiveQueue* q = loop->Received(tokens[arg]); q != nullptr) {
      EXPECT_FALSE(q->empty());
      return;
    }
    char b[16];
    EXPECT_GT(::recv(sockets[arg]->fd(), b, sizeof b, MSG_PEEK | MSG_DONTWAIT), 0);
  }
};

// A socket that is quiet until the test sends to it: it takes what came and
// notes how many busy calls the loop had made by then.
struct QuietSocket : EventLoop::Handler {
  EventLoop* loop = nullptr;
  BusySockets* busy = nullptr;
  testing::UdpSocket socket;
  EventLoop::Token token = 0;
  std::atomic<int> taken{0};
  std::atomic<uint64_t> busyCallsWhenTaken{0};
  void OnReadable(uint64_t) override {
    busyCallsWhenTaken = busy->total.load(std::memory_order_relaxed);
    if (ReceiveQueue* q = loop->Received(token); q != nullptr) {
      for (; !q->empty(); q->Pop()) ++taken;
      return;
    }
    char b[16];
    while (::recv(socket.fd(), b, sizeof b, MSG_DONTWAIT) > 0) ++taken;
  }
};

// However many sockets fill the rounds, the loop serves its timers and its
// posted tasks in every round, and every socket in turn: the timer keeps
// its period, a posted task runs within a round or two, and a socket that
// becomes readable waits behind each busy one at most twice.
TEST_P(EventLoopTest, TimersPostedTasksAndNewArrivalsAreServedBesideHundredsOfBusySockets) {
  constexpr int64_t kPeriodNs = 20000000;
  constexpr int kFirings = 25;
  // More busy sockets than one round reports (256): every round is full.
  // Readiness watches: more than three rounds hold, so that what became
  // ready after them would wait several rounds if served only in its turn.
  // Received ahead: each busy socket holds a buffer of the loop's ring, so
  // fewer than its 512.
  struct Case {
    const char* watch;
    bool received;
    size_t busy;
  };
  const Case cases[] = {{"Watch", false, 800}, {"WatchReceive", true, 400}};
  testing::UdpSocket sender;
  BusySockets busy;
  for (size_t i = 0; i < 800; ++i) busy.sockets.push_back(std::make_unique<testing::UdpSocket>());
  QuietSocket quiet;
  quiet.busy = &busy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watch);
    std::atomic<int64_t> rounds{0};
    std::vector<int64_t> fired;  // loop thread until the timer is cancelled
    std::atomic<int> firings{0};
    EventLoop loop(EventLoop::Polling::kWhenItPays, backend());
    busy.loop = quiet.loop = &loop;
    busy.count = c.busy;
    busy.tokens.assign(c.busy, 0);
    busy.calls.assign(c.busy, 0);
    busy.served = 0;
    quiet.taken = 0;
    // One datagram waits in each busy socket, whatever the last case left.
    for (size_t i = 0; i < c.busy; ++i) {
      char b[16];
      while (::recv(busy.sockets[i]->fd(), b, sizeof b, MSG_DONTWAIT) > 0) {
      }
      ASSERT_TRUE(sender.SendTo("busy", "127.0.0.1", busy.sockets[i]->port()));
    }
    const auto watch = [&](int fd, EventLoop::Handler* h, uint64_t arg) {
      return c.received ? loop.WatchReceive(fd, h, arg, 1500) : loop.Watch(fd, h, arg);
    };
    loop.RunAndWait([&] {
      loop.SetRoundEnd([&] { rounds.fetch_add(1, std::memory_order_relaxed); });
      for (size_t i = 0; i < c.busy; ++i) busy.tokens[i] = watch(busy.sockets[i]->fd(), &busy, i);
      quiet.token = watch(quiet.socket.fd(), &quiet, 0);
    });
    ASSERT_TRUE(Eventually([&] { return busy.served == c.busy; }));

    // The timer, over kFirings periods.
    TimerQueue::Id timer;
    loop.RunAndWait([&] {
      timer = loop.AddTimer(kPeriodNs, kPeriodNs, [&] {
        fired.push_back(MonotonicNanos());
        ++firings;
      });
    });
    EXPECT_TRUE(Eventually([&] { return firings >= kFirings; }));
    loop.RunAndWait([&] { loop.CancelTimer(timer); });
    ASSERT_GE(fired.size(), 2u) << "the timer fired " << fired.size() << " times";
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < fired.size(); ++i) gaps.push_back(fired[i] - fired[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const int64_t median = gaps[gaps.size() / 2];
    EXPECT_NEAR(static_cast<double>(median), static_cast<double>(kPeriodNs), 0.05 * kPeriodNs);

    // Posted tasks, counted in rounds from just after the Post.
    for (int trial = 0; trial < 10; ++trial) {
      auto ranIn = std::make_shared<std::atomic<int64_t>>(-1);
      loop.Post([&rounds, ranIn] { *ranIn = rounds.load(std::memory_order_relaxed); });
      const int64_t postedBy = rounds.load(std::memory_order_relaxed);
      ASSERT_TRUE(Eventually([&] { return *ranIn >= 0; })) << "trial " << trial;
      EXPECT_LE(*ranIn - postedBy, 2) << "trial " << trial;
    }

    // A datagram to the quiet socket, counted in busy calls from just after
    // the send (the kernel has queued it by then).
    for (int trial = 1; trial <= 5; ++trial) {
      ASSERT_TRUE(sender.SendTo("new", "127.0.0.1", quiet.socket.port()));
      const uint64_t sentBy = busy.total.load(std::memory_order_relaxed);
      ASSERT_TRUE(Eventually([&] { return quiet.taken >= trial; })) << "trial " << trial;
      const auto waited = static_cast<int64_t>(quiet.busyCallsWhenTaken - sentBy);
      EXPECT_LE(waited, static_cast<int64_t>(2 * c.busy)) << "trial " << trial;
    }

    std::vector<uint64_t> calls;
    loop.RunAndWait([&] {
      calls = busy.calls;
      for (size_t i = 0; i < c.busy; ++i) loop.Unwatch(busy.sockets[i]->fd(), busy.tokens[i]);
      loop.Unwatch(quiet.socket.fd(), quiet.token);
      loop.SetRoundEnd(nullptr);
    });
    const auto [fewest, most] = std::minmax_element(calls.begin(), calls.end());
    EXPECT_GE(*fewest * 2, *most) << "a busy socket was served less than half as often";
  }
}

// A loop-only call made from another thread ends the process with a message
// naming the call, in every build but Release; unchecked, it would race with
// the loop on the watch table or the timers. The "threadsafe" style runs
// each death test in a freshly started copy of the binary, which is safe
// with the loop's thread running and under ThreadSanitizer.
TEST(EventLoopDeathTest, LoopOnlyCallsOffTheLoopThreadAbortNamingTheCall) {
#if !ZELVAR_CHECK_THREADS
  GTEST_SKIP() << "loop-thread checks are compiled out in Release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* call;
    std::function<void(EventLoop&)> run;
  };
  struct NoHandler : EventLoop::Handler {
    void OnReadable(uint64_t) override {}
  };
  const Case cases[] = {
      {"Watch", [](EventLoop& l) { static NoHandler h; l.Watch(0, &h, 1); }},
      {"Unwatch", [](EventLoop& l) { l.Unwatch(0, EventLoop::Token{}); }},
      {"AddTimer", [](EventLoop& l) { l.AddTimer(0, 0, [] {}); }},
      {"CancelTimer", [](EventLoop& l) { l.CancelTimer(TimerQueue::Id{}); }},
      {"SetRoundEnd", [](EventLoop& l) { l.SetRoundEnd([] {}); }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          EventLoop loop;
          c.run(loop);
        },
        std::string("event loop: ") + c.call + " called off the loop thread")
        << c.call;
  }
#endif
}

}  // namespace
}  // namespace zelvar::net

namespace zelvar::net {
namespace {

// Idle closing and timers must not follow the wall clock: an operator
// stepping the system time would otherwise close every client at once or
// keep them all alive.
TEST(RelayClockTest, IsTheMonotonicClockNotTheWallClock) {
  timespec mono{}, wall{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t ours = MonotonicNanos();
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t monoNs = int64_t{mono.tv_sec} * 1000000000 + mono.tv_nsec;
  const int64_t wallNs = int64_t{wall.tv_sec} * 1000000000 + wall.tv_nsec;
  EXPECT_GE(ours, monoNs);
  EXPECT_LT(ours - monoNs, int64_t{1000000000});
  EXPECT_GT(wallNs - ours, int64_t{86400} * 1000000000);  // far from the epoch-based time
}

// Takes one datagram a call, so that on io_uring most of a burst waits
// received ahead in the watch's queue; records what it took, in order.
struct OneAtATime final : EventLoop::Handler {
  EventLoop* loop = nullptr;
  EventLoop::Token token = 0;
  int fd = -1;
  std::vector<std::string> taken;  // loop thread
  std::atomic<size_t> count{0};
  size_t stopAt = 0;  // stops receiving once it took this many
  bool stopped = false;
  void OnReadable(uint64_t) override {
    if (ReceiveQueue* q = loop->Received(token)) {
      if (q->empty()) return;
      const ReceiveQueue::Datagram& d = q->Front();
      taken.emplace_back(reinterpret_cast<const char*>(d.data.data()), d.data.size());
      q->Pop();
    } else {
      char b[64];
      const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) return;
      taken.emplace_back(b, static_cast<size_t>(n));
    }
    if (++count == stopAt) stopped = loop->StopReceiving(fd, token);
  }
};

// A socket about to change hands: once its watch has stopped receiving,
// everything the loop took from it was handed to the handler, nothing more
// is taken, and the rest waits in the socket, in order, for its next
// reader. Nothing is lost or read twice.
TEST_P(EventLoopTest, ASocketStoppedForAHandoverKeepsWhatTheLoopDidNotHandle) {
  for (bool received : {false, true}) {
    SCOPED_TRACE(received ? "WatchReceive" : "Watch");
    EventLoop loop(EventLoop::Polling::kWhenItPays, backend());
    testing::UdpSocket socket;
    testing::UdpSocket sender;
    OneAtATime h;
    h.loop = &loop;
    h.fd = socket.fd();
    ASSERT_EQ(fcntl(socket.fd(), F_SETFL, fcntl(socket.fd(), F_GETFL) | O_NONBLOCK), 0);
    // Few enough that the socket buffer never overflows.
    constexpr int kBefore = 150, kAfter = 50;
    for (int i = 0; i < kBefore; ++i) {
      ASSERT_TRUE(sender.SendTo(std::to_string(i), "127.0.0.1", socket.port()));
    }
    // Stopped from the handler, in the middle of a burst: on io_uring most
    // of it waits received ahead then.
    h.stopAt = 20;
    loop.RunAndWait([&] {
      h.token = received ? loop.WatchReceive(socket.fd(), &h, 1, 1500)
                         : loop.Watch(socket.fd(), &h, 1);
    });
    ASSERT_TRUE(Eventually([&] { return h.count >= 20; }));
    loop.RunAndWait([&] { EXPECT_TRUE(h.stopped); });
    bool quiet = false;
    ASSERT_TRUE(Eventually([&] {
      loop.RunAndWait([&] { quiet = loop.ReceivingStopped(h.token); });
      return quiet;
    }));
    const size_t handled = h.count;
    for (int i = kBefore; i < kBefore + kAfter; ++i) {
      ASSERT_TRUE(sender.SendTo(std::to_string(i), "127.0.0.1", socket.port()));
    }
    std::vector<std::string> rest;
    for (int i = 0; i < kBefore + kAfter; ++i) {
      char b[64];
      const ssize_t n = ::recv(socket.fd(), b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      rest.emplace_back(b, static_cast<size_t>(n));
    }
    // A few more rounds: the loop takes nothing after the stop.
    for (int i = 0; i < 3; ++i) loop.RunAndWait([] {});
    loop.RunAndWait([&] { loop.Unwatch(socket.fd(), h.token); });
    EXPECT_EQ(h.count, handled);
    std::vector<std::string> all = h.taken;
    all.insert(all.end(), rest.begin(), rest.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kBefore + kAfter));
    for (int i = 0; i < kBefore + kAfter; ++i) ASSERT_EQ(all[i], std::to_string(i)) << "at " << i;
  }
}

}  // namespace
}  // namespace zelvar::net
