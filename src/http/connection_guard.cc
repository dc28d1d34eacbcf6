/*
 * Keeps each connection's phase in conns_ and its start time in sets ordered by time, all under
 * mu_. Opened and Completed enter a connection in waiting_ and idle_, RequestLine takes it out of
 * idle_, HeadComplete moves it to bodies_, and BodyComplete leaves it in no set. Run sleeps until
 * the earliest deadline in waiting_ or bodies_. A connection that is shut down stays in conns_ as
 * kClosing until Closed erases it.
 */
#include "http/connection_guard.h"

#include <sys/socket.h>

#include <exception>
#include <string>

#include "base/mutex_lock.h"

namespace zelvar::http {

ConnectionGuard::ConnectionGuard(size_t limit, std::chrono::milliseconds head_timeout,
                                 std::chrono::milliseconds body_timeout)
    : limit_(limit),
      head_timeout_(head_timeout),
      body_timeout_(body_timeout.count() > 0 ? body_timeout : head_timeout) {}

ConnectionGuard::~ConnectionGuard() { Stop(); }

Status ConnectionGuard::Start() {
  MutexLock lock(&mu_);
  if (thread_.joinable()) return Status::Error("connection guard already started");
  // Cleared here so that the guard can be started again after Stop.
  stopping_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    return Status::Error(std::string("cannot start the connection guard: ") + e.what());
  }
  return Status::Ok();
}

void ConnectionGuard::Stop() {
  std::thread thread;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Moving the thread out lets the join happen without mu_, which Run needs in order to see
    // stopping_ and return. A second Stop finds nothing to join.
    thread.swap(thread_);
  }
  wake_.SignalAll();
  if (thread.joinable()) thread.join();
}

void ConnectionGuard::WaitLocked(Key key, Conn& conn) {
  conn.since = Clock::now();
  conn.phase = Phase::kIdle;
  const bool was_empty = waiting_.empty();
  waiting_.emplace(conn.since, key);
  idle_.emplace(conn.since, key);
  // A later deadline than the ones already waited for needs no wake-up.
  if (was_empty) wake_.SignalAll();
}

// Entries are found by their start time, so this must run before conn.since changes. Erasing an
// absent entry does nothing, so it suits every phase.
void ConnectionGuard::UnwaitLocked(Key key, const Conn& conn) {
  waiting_.erase(Entry(conn.since, key));
  idle_.erase(Entry(conn.since, key));
  bodies_.erase(Entry(conn.since, key));
}

void ConnectionGuard::ShutDownLocked(Key key, Conn& conn) {
  UnwaitLocked(key, conn);
  conn.phase = Phase::kClosing;
  // Lets Opened count the connections not yet shut down as conns_.size() - closing_.
  ++closing_;
  // The owner still holds the descriptor open: it closes it only after
  // Closed, which waits for this lock.
  shutdown(conn.fd, SHUT_RDWR);
}

void ConnectionGuard::Opened(Key connection, int fd) {
  MutexLock lock(&mu_);
  auto it = conns_.end();
  try {
    // If the key is still known, this finds the old entry, whose deadlines are removed before it
    // is reused.
    it = conns_.try_emplace(connection).first;
    if (it->second.phase == Phase::kClosing) --closing_;  // Closed never came
    UnwaitLocked(connection, it->second);
    it->second.fd = fd;
    WaitLocked(connection, it->second);
  } catch (...) {
    // Out of memory: a connection without a deadline is not kept.
    if (it != conns_.end()) {
      // WaitLocked may have filled one set and failed on the other.
      UnwaitLocked(connection, it->second);
      conns_.erase(it);
    }
    shutdown(fd, SHUT_RDWR);
    return;
  }
  // Make room, oldest idle connection first.
  while (conns_.size() - closing_ > limit_ && !idle_.empty() &&
         idle_.begin()->second != connection) {
    // With a limit of 2 and three connections open, one shutdown raises closing_ to 1, and 3 - 1
    // ends the loop. If no other connection is idle, the new one is first in idle_ and the limit
    // is exceeded for now. The key is passed by value because its set entry is erased during the
    // call.
    ShutDownLocked(idle_.begin()->second, conns_[idle_.begin()->second]);
  }
}

void ConnectionGuard::RequestLine(Key connection) {
  MutexLock lock(&mu_);
  auto it = conns_.find(connection);
  if (it == conns_.end() || it->second.phase != Phase::kIdle) return;
  // The waiting_ entry and since stay, so the head deadline does not move.
  idle_.erase(Entry(it->second.since, connection));
  it->second.phase = Phase::kHead;
}

void ConnectionGuard::HeadComplete(Key connection) {
  MutexLock lock(&mu_);
  auto it = conns_.find(connection);
  if (it == conns_.end() || it->second.phase == Phase::kClosing) return;
  UnwaitLocked(connection, it->second);
  it->second.phase = Phase::kBusy;
  try {
    it->second.since = Clock::now();
    const bool was_empty = bodies_.empty();
    bodies_.emplace(it->second.since, connection);
    it->second.phase = Phase::kBody;
    // Every body deadline already waited for comes before this one.
    if (was_empty) wake_.SignalAll();
  } catch (...) {
    ShutDownLocked(connection, it->second);  // out of memory: no deadline, no connection
  }
}

void ConnectionGuard::BodyComplete(Key connection) {
  MutexLock lock(&mu_);
  auto it = conns_.find(connection);
  if (it == conns_.end() || it->second.phase != Phase::kBody) return;
  UnwaitLocked(connection, it->second);
  it->second.phase = Phase::kBusy;
}

void ConnectionGuard::Completed(Key connection) {
  MutexLock lock(&mu_);
  auto it = conns_.find(connection);
  // A late report must not put a closing connection back in the sets, or it would be shut down and
  // counted in closing_ twice.
  if (it == conns_.end() || it->second.phase == Phase::kClosing) return;
  UnwaitLocked(connection, it->second);
  try {
    WaitLocked(connection, it->second);
  } catch (...) {
    ShutDownLocked(connection, it->second);  // out of memory: no deadline, no connection
  }
}

void ConnectionGuard::Closed(Key connection) {
  MutexLock lock(&mu_);
  auto it = conns_.find(connection);
  if (it == conns_.end()) return;
  if (it->second.phase == Phase::kClosing) {
    --closing_;
  } else {
    UnwaitLocked(connection, it->second);
  }
  conns_.erase(it);
}

void ConnectionGuard::Run() {
  MutexLock lock(&mu_);
  // Each wake-up starts over from the sets, since they may have changed while the wait released
  // mu_.
  while (!stopping_) {
    if (waiting_.empty() && bodies_.empty()) {
      wake_.Wait(mu_);
      continue;
    }
    // The earlier of the first head deadline and the first body deadline.
    Clock::time_point deadline = Clock::time_point::max();
    Key key = nullptr;
    if (!waiting_.empty()) {
      deadline = waiting_.begin()->first + head_timeout_;
      key = waiting_.begin()->second;
    }
    // With a head begun at 0 s and a 60 s timeout, and a body begun at 10 s and a 20 s timeout,
    // the body's 30 s deadline is chosen.
    if (!bodies_.empty() && bodies_.begin()->first + body_timeout_ < deadline) {
      deadline = bodies_.begin()->first + body_timeout_;
      key = bodies_.begin()->second;
    }
    if (Clock::now() < deadline) {
      wake_.WaitUntil(mu_, deadline);
      continue;
    }
    // The key is in conns_, because its set entries are removed before it is erased there.
    ShutDownLocked(key, conns_[key]);
  }
}

}  // namespace zelvar::http
