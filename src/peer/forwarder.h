// Forwarder: zelvar-peer as the far end of a tunnel. It reads wrapped
// datagrams from relays on a listening socket, unwraps them strictly (the
// Responder) and sends each payload to one UDP server from a socket of the
// relay address's own session, so the server sees one source port per relay
// address (that is, per client of the relay). Each answer of the server is
// wrapped and sent back to the relay address of its session. Heartbeats are
// acknowledged and never forwarded.
//
// One forwarder serves one listening socket on one event loop
// (net::EventLoop, a thread of its own), whatever the number of sessions:
// the listening socket, every session's socket and the stop descriptor are
// watched descriptors, the idle sweep is a loop timer. Reads are batched
// (recvmmsg) on every socket, and the answers of all sockets that were
// ready in one loop round leave together (net::SendAll) at the round's end.
// Several forwarders (one per listening socket, SO_REUSEPORT) share a
// SessionBudget; the kernel keeps each relay address on one socket, hence
// on one forwarder. When the budget is spent, a new relay address gets the
// place of one of the forwarder's own sessions: the oldest one the server
// never answered, else the least recently active one; only a forwarder
// with no session of its own refuses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "net/udp_address.h"
#include "peer/counter_list.h"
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

// What one forwarder did, in the order of its summary line:
// "received N datagrams (...); forwarded ...; sessions opened ...".
// X(name, piece): see peer/counter_list.h. The 2048 is the longest answer
// a relay unwraps (checked in forwarder.cc).
#define ZELVAR_FORWARD_COUNTERS(X)                                                                 \
  X(received, "received % datagrams (")                /* from relays */                           \
  X(heartbeats, "% heartbeats, ")                      /* periodic heartbeats */                   \
  X(replies, "% reply heartbeats), ")                  /* reply heartbeats */                      \
  X(acked, "acked %, ")                                /* ACK packets sent */                      \
  X(refused, "refused %; ")                            /* datagrams that did not unwrap */         \
  X(forwarded, "forwarded % datagrams (")              /* payloads sent to the server */           \
  X(forwarded_bytes, "% bytes) to the server, ")                                                   \
  X(answered, "answered % (")                          /* answers of the server sent back */       \
  X(answered_bytes, "% bytes), ")                      /* their payload bytes */                   \
  X(too_large, "dropped % answers over 2048 bytes; ")  /* too long for a relay */                  \
  X(sessions_opened, "sessions opened %, ")                                                        \
  X(sessions_closed, "closed idle %, ")                /* after the idle timeout */                \
  X(sessions_evicted, "evicted %, ")                   /* closed for a newcomer at the bound */    \
  X(sessions_refused, "refused %; ")                   /* datagrams given no session */            \
  X(send_errors, "send errors %")                      /* either way */

struct ForwardCounters {
  ZELVAR_FORWARD_COUNTERS(ZELVAR_PEER_COUNTER_MEMBER)

  void Add(const ForwardCounters& other);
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

  // Serves until `stop_fd` is readable, then closes the sessions and
  // returns. The serving happens on an event loop that Run starts and ends;
  // the calling thread only waits. An error only when the listening socket
  // or the stop descriptor cannot be watched. Call once.
  Status Run();

  // Valid once Run returned (written by the loop's thread only).
  const ForwardCounters& counters() const { return counters_; }

 private:
  class Serving;
  std::unique_ptr<Serving> serving_;
  ForwardCounters counters_;
};

}  // namespace zelvar::peer
