// ConnectionGuard over socket pairs: which connections it shuts down to make
// room, and which it shuts down when their request head is late.
#include "http/connection_guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace zelvar::http {
namespace {

using namespace std::chrono_literals;

// One side of a socket pair stands for an accepted connection, the other
// for its client.
class Pair {
 public:
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_.data()), 0); }
  ~Pair() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  int server() const { return fds_[0]; }
  ConnectionGuard::Key key() const { return this; }

  // Whether the client side sees the connection shut down within `timeout`.
  bool ShutDown(std::chrono::milliseconds timeout = 0ms) const {
    pollfd p{fds_[1], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte = 0;
    return recv(fds_[1], &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

TEST(ConnectionGuardTest, OverTheLimitClosesTheLongestIdleFirst) {
  ConnectionGuard guard(3, 1h);
  Pair a, b, c, d, e, f;
  guard.Opened(a.key(), a.server());
  guard.Opened(b.key(), b.server());
  guard.Opened(c.key(), c.server());
  guard.RequestLine(a.key());   // began a request: not idle, even though oldest
  guard.HeadComplete(b.key());  // being answered
  guard.Completed(b.key());     // and idle again, now the newest

  guard.Opened(d.key(), d.server());  // 4 > 3: c waited longest without a request
  EXPECT_TRUE(c.ShutDown());
  EXPECT_FALSE(a.ShutDown() || b.ShutDown() || d.ShutDown());

  // A connection shut down counts no more, closed or not: the next one
  // again closes one idle connection, b, the oldest left.
  guard.Opened(e.key(), e.server());
  EXPECT_TRUE(b.ShutDown());
  EXPECT_FALSE(a.ShutDown() || d.ShutDown() || e.ShutDown());
  guard.Closed(c.key());
  guard.Closed(b.key());

  // With nothing idle but the newcomer, nobody is closed: the newcomer is
  // never the one closed to make room for itself.
  guard.HeadComplete(d.key());
  guard.HeadComplete(e.key());
  guard.Opened(f.key(), f.server());
  EXPECT_FALSE(a.ShutDown() || d.ShutDown() || e.ShutDown() || f.ShutDown());
  for (const Pair* p : {&a, &d, &e, &f}) guard.Closed(p->key());
}

TEST(ConnectionGuardTest, LateRequestHeadsAreClosed) {
  ConnectionGuard guard(100, 300ms);
  ASSERT_TRUE(guard.Start().ok());
  Pair silent, started, reading, busy, answered;
  guard.Opened(silent.key(), silent.server());
  guard.Opened(started.key(), started.server());
  guard.RequestLine(started.key());  // a request line does not stop the clock
  guard.Opened(reading.key(), reading.server());
  guard.HeadComplete(reading.key());  // its body gets a deadline of its own
  guard.Opened(busy.key(), busy.server());
  guard.HeadComplete(busy.key());
  guard.BodyComplete(busy.key());
  guard.Opened(answered.key(), answered.server());
  guard.HeadComplete(answered.key());
  guard.BodyComplete(answered.key());

  EXPECT_TRUE(silent.ShutDown(10s));
  EXPECT_TRUE(started.ShutDown(10s));
  EXPECT_TRUE(reading.ShutDown(10s));
  // An answer starts a new wait for the next head, with its own deadline.
  guard.Completed(answered.key());
  EXPECT_TRUE(answered.ShutDown(10s));
  // A request under way, its body complete, has no deadline (the server's
  // idle timeout covers it).
  EXPECT_FALSE(busy.ShutDown());

  guard.Stop();
  for (const Pair* p : {&silent, &started, &reading, &busy, &answered}) guard.Closed(p->key());
}

TEST(ConnectionGuardTest, ClosedConnectionsAreForgotten) {
  ConnectionGuard guard(1, 200ms);
  ASSERT_TRUE(guard.Start().ok());
  Pair a, b;
  guard.Opened(a.key(), a.server());
  guard.Closed(a.key());
  // a no longer counts towards the limit, nor has a deadline.
  guard.Opened(b.key(), b.server());
  guard.HeadComplete(b.key());
  guard.BodyComplete(b.key());
  EXPECT_FALSE(a.ShutDown(600ms));
  EXPECT_FALSE(b.ShutDown());
  guard.Closed(b.key());
}

}  // namespace
}  // namespace zelvar::http
