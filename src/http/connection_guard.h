// ConnectionGuard: keeps the HTTP server's connections from being held
// without progress. It follows every connection from accept to close:
// one whose request head is not complete within the head timeout (counted
// from its accept, or from the answer to its previous request) is closed,
// so is one whose request body is not complete within the body timeout of
// its head, and when more connections are open than the limit, those that
// have waited longest without sending a complete request line are closed to
// make room.
//
// A connection is closed by shutting its socket down; the event thread that
// owns it sees the client leave and closes it as usual, so the descriptor
// is only ever closed by its owner. The server's event threads report each
// connection's steps; a thread of the guard's own enforces the deadlines.
// Every member may be called from any thread, at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace zelvar::http {

class ConnectionGuard {
 public:
  using Key = const void*;  // names one connection from Opened to Closed
  using Clock = std::chrono::steady_clock;

  // `limit`: the number of open connections over which waiting ones are
  // closed. `head_timeout`: how long a connection may take to complete a
  // request head; `body_timeout`: its body, from the head's end (the head
  // timeout when not given).
  ConnectionGuard(size_t limit, std::chrono::milliseconds head_timeout,
                  std::chrono::milliseconds body_timeout = std::chrono::milliseconds(0));
  ~ConnectionGuard();  // Stop()
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Starts the deadline thread; fails when it cannot be created.
  Status Start() EXCLUDES(mu_);
  // Stops the deadline thread. Connections still open are left alone.
  void Stop() EXCLUDES(mu_);

  // A connection was accepted on `fd`: it now waits for a request head.
  // Over the limit, the longest-waiting connections without a request line
  // are closed (never this one).
  void Opened(Key connection, int fd) EXCLUDES(mu_);
  // Its request line arrived: it is no longer closed to make room, but its
  // head deadline stands.
  void RequestLine(Key connection) EXCLUDES(mu_);
  // Its request head is complete: its body now has a deadline.
  void HeadComplete(Key connection) EXCLUDES(mu_);
  // Its request body is complete: no deadline until the answer is sent.
  void BodyComplete(Key connection) EXCLUDES(mu_);
  // Its request was answered (or abandoned): it waits for the next head,
  // with a new deadline.
  void Completed(Key connection) EXCLUDES(mu_);
  // The owner is about to close its descriptor. Must come before the close:
  // the guard does not touch the descriptor afterwards.
  void Closed(Key connection) EXCLUDES(mu_);

 private:
  enum class Phase {
    kIdle,     // waiting for a request, none begun
    kHead,     // request line in, head not complete
    kBody,     // head complete, body not yet
    kBusy,     // body complete, request under way
    kClosing,  // shut down by the guard, not yet closed by its owner
  };
  struct Conn {
    int fd = -1;
    Phase phase = Phase::kIdle;
    Clock::time_point since;  // when it began waiting for its head or body
  };
  using Entry = std::pair<Clock::time_point, Key>;

  // Puts the connection in the waiting sets from now on.
  void WaitLocked(Key key, Conn& conn) REQUIRES(mu_);
  // Takes the connection out of the waiting sets.
  void UnwaitLocked(Key key, const Conn& conn) REQUIRES(mu_);
  // Shuts the connection's socket down and marks it closing.
  void ShutDownLocked(Key key, Conn& conn) REQUIRES(mu_);
  // The deadline thread: shuts down each connection whose head or body
  // deadline passed, sleeping until the next one.
  void Run() EXCLUDES(mu_);

  const size_t limit_;
  const std::chrono::milliseconds head_timeout_;
  const std::chrono::milliseconds body_timeout_;

  Mutex mu_;
  CondVar wake_;  // a first deadline, or the stop
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unordered_map<Key, Conn> conns_ GUARDED_BY(mu_);
  // kIdle and kHead, oldest first: the deadlines.
  std::set<Entry> waiting_ GUARDED_BY(mu_);
  std::set<Entry> idle_ GUARDED_BY(mu_);  // kIdle only: the ones closed to make room
  std::set<Entry> bodies_ GUARDED_BY(mu_);  // kBody, oldest first: the body deadlines
  size_t closing_ GUARDED_BY(mu_) = 0;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace zelvar::http
