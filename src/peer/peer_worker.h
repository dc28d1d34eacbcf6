// One receiving thread of the peer: drains its socket in batches
// (recvmmsg), lets the Responder handle each datagram and sends the answers
// back in batches (sendmmsg), until the stop descriptor becomes readable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "peer/responder.h"

namespace zelvar::peer {

struct PeerCounters {
  uint64_t received = 0;
  uint64_t heartbeats = 0;  // periodic heartbeats (ACK field 0)
  uint64_t replies = 0;     // reply heartbeats (ACK field non-zero)
  uint64_t answered = 0;    // echoes sent
  uint64_t acked = 0;       // ACK packets sent
  uint64_t refused = 0;
  uint64_t send_errors = 0;

  void Add(const PeerCounters& other);
  // "received N datagrams (H heartbeats, P reply heartbeats), answered M, ..."
  std::string Summary() const;
};

// Prints the first few refused datagrams, across all threads, on standard
// error, so that an operator sees why a relay's datagrams do not fit.
class RefusalReporter {
 public:
  static constexpr int kMaxReports = 10;
  explicit RefusalReporter(bool quiet) : quiet_(quiet) {}
  void Report(const std::string& from, size_t len, const std::string& reason);

 private:
  bool quiet_;
  std::atomic<int> reported_{0};
};

// Serves `fd` until `stop_fd` is readable. Counts into `*counters`, which
// only this thread touches while it runs. With `packet_info` (a wildcard
// bind) each answer leaves from the address its datagram was sent to.
Status ServeSocket(int fd, int stop_fd, bool packet_info, const Responder& responder,
                   RefusalReporter* reporter, PeerCounters* counters);

}  // namespace zelvar::peer
