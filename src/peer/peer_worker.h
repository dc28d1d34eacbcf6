// One receiving thread of the peer: drains its socket in batches
// (recvmmsg), lets the Responder handle each datagram and sends the answers
// back in batches (net::SendAll), until the stop descriptor becomes
// readable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "peer/counter_list.h"
#include "peer/responder.h"

namespace zelvar::peer {

// What one echoing thread did, in the order of its summary line:
// "received N datagrams (H heartbeats, P reply heartbeats), answered M, ...".
// X(name, piece): see peer/counter_list.h.
#define ZELVAR_PEER_COUNTERS(X)                                                                    \
  X(received, "received % datagrams (")                                                            \
  X(heartbeats, "% heartbeats, ")        /* periodic heartbeats (ACK field 0) */                   \
  X(replies, "% reply heartbeats), ")    /* reply heartbeats (ACK field set) */                    \
  X(answered, "answered %, ")            /* echoes sent */                                         \
  X(acked, "acked %, ")                  /* ACK packets sent */                                    \
  X(refused, "refused %, ")                                                                        \
  X(send_errors, "send errors %")

struct PeerCounters {
  ZELVAR_PEER_COUNTERS(ZELVAR_PEER_COUNTER_MEMBER)

  void Add(const PeerCounters& other);
  std::string Summary() const;
};

// Prints the first few refused datagrams, and the first few sessions
// evicted to make room, across all threads, on standard error, so that an
// operator sees why a relay's datagrams do not fit and that the session
// bound is reached. Each kind is held to kMaxReports lines.
class RefusalReporter {
 public:
  static constexpr int kMaxReports = 10;
  explicit RefusalReporter(bool quiet) : quiet_(quiet) {}
  void Report(const std::string& from, size_t len, const std::string& reason);
  // The session of relay address `evicted` was closed (`why`) for a new
  // one of `newcomer`.
  void Evicted(const std::string& evicted, const char* why, const std::string& newcomer);

 private:
  void Write(std::atomic<int>* reported, std::string line, const char* further);

  bool quiet_;
  std::atomic<int> reported_{0};
  std::atomic<int> evictions_reported_{0};
};

// Serves `fd` until `stop_fd` is readable. Counts into `*counters`, which
// only this thread touches while it runs. With `packet_info` (a wildcard
// bind) each answer leaves from the address its datagram was sent to.
Status ServeSocket(int fd, int stop_fd, bool packet_info, const Responder& responder,
                   RefusalReporter* reporter, PeerCounters* counters);

}  // namespace zelvar::peer
