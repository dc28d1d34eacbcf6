// Forwarder: zelvar-peer as the far end of a tunnel. It reads wrapped
// datagrams from relays on a listening socket, unwraps them strictly (the
// Responder) and sends each payload to one UDP server from a socket of the
// relay address's own session, so the server sees one source port per relay
// address (that is, per client of the relay). Each answer of the server is
// wrapped and sent back to the relay address of its session. Heartbeats are
// acknowledged and never forwarded.
//
// One forwarder serves one listening socket on one thread, whatever the
// number of sessions: the listening socket, every session's socket, the idle
// sweep and the stop descriptor are handlers on its epoll loop. Reads are
// batched (recvmmsg) on every socket, and the answers of all sockets that
// were ready in one loop round leave in one sendmmsg. Several forwarders
// (one per thread, SO_REUSEPORT) share a SessionBudget; the kernel keeps
// each relay address on one socket, hence on one forwarder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "net/udp_address.h"
#include "peer/peer_worker.h"
#include "peer/responder.h"

namespace zelvar::peer {

// The bound on open sessions, shared by the forwarders of one process.
// Thread-safe.
class SessionBudget {
 public:
  explicit SessionBudget(size_t max) : max_(max) {}
  // Takes one session from the budget; false when all are taken.
  bool TryOpen() {
    size_t open = open_.load(std::memory_order_relaxed);
    do {
      if (open >= max_) return false;
    } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    return true;
  }
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  size_t max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> open_{0};
};

// What one forwarder did. Written by its thread only; read after it ended.
struct ForwardCounters {
  uint64_t received = 0;    // datagrams from relays
  uint64_t heartbeats = 0;  // periodic heartbeats
  uint64_t replies = 0;     // reply heartbeats
  uint64_t acked = 0;       // ACK packets sent
  uint64_t refused = 0;     // datagrams that did not unwrap
  uint64_t forwarded = 0;   // payloads sent to the server
  uint64_t forwarded_bytes = 0;
  uint64_t answered = 0;    // answers of the server sent back, wrapped
  uint64_t answered_bytes = 0;  // their payload bytes
  uint64_t too_large = 0;   // answers longer than a relay unwraps, dropped
  uint64_t sessions_opened = 0;
  uint64_t sessions_closed = 0;   // after idling for longer than the timeout
  uint64_t sessions_refused = 0;  // datagrams of new relay addresses that got no session
  uint64_t send_errors = 0;       // either way

  void Add(const ForwardCounters& other);
  // "received N datagrams (...); forwarded ...; sessions opened ..."
  std::string Summary() const;
};

struct ForwardSettings {
  net::UdpAddress server;
  int64_t idle_timeout_ns = 60000000000;
};

class Forwarder {
 public:
  // `listen_fd` and `stop_fd` stay the caller's. With `packet_info` (a
  // wildcard bind) each answer leaves from the address its relay sent to.
  // `responder`, `budget` and `reporter` must outlive the forwarder.
  Forwarder(int listen_fd, int stop_fd, bool packet_info, const Responder& responder,
            const tarsk_encrypt::Encrypter& encrypter, const ForwardSettings& settings,
            SessionBudget* budget, RefusalReporter* reporter);
  ~Forwarder();  // closes the sessions that are still open
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Serves until `stop_fd` is readable; an error only when the loop itself
  // cannot run (epoll, timer). Call once, on the thread that owns it.
  Status Run();

  // Valid once Run returned.
  const ForwardCounters& counters() const { return counters_; }

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  ForwardCounters counters_;
};

}  // namespace zelvar::peer
