// PortTurn: where tests take their ports. Ports come from below the
// ephemeral range, where the kernel hands none out for port 0, and they are
// taken in turn by every test process of the machine: a counter in a file
// they share, advanced under flock by a block at a time. A port so comes
// round again only once the whole range has been handed out, long after any
// sender a finished test left behind (a relay answering a client that is
// gone, a socket the kernel keeps for a few milliseconds after its process)
// has stopped: tests running side by side never receive each other's
// datagrams.
//
// Each port taken is also leased until the turn ends (for the process's
// turn: until the process ends): a lock on the port's byte of a second
// shared file. When many test runs share the machine the counter comes
// round within seconds, and a test that takes a port and binds it only
// later (a registration behind a held name lookup, a proxy removed and
// added again) must not find another test on it; a leased port is skipped.
//
// Without the files each turn walks the range from a random place.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>

namespace zelvar::testing {

class PortTurn {
 public:
  // Keeps its counter and leases in `dir`.
  explicit PortTurn(const std::filesystem::path& dir);
  ~PortTurn();  // ends the leases
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;

  // A port that was free on 127.0.0.1 a moment ago for `type` (SOCK_DGRAM
  // or SOCK_STREAM), leased to this turn.
  uint16_t Take(int type);

  // Sets the shared counter so that the next block starts at `port`: what
  // the turn looks like once the range has been handed out. For tests.
  void ComeRoundTo(uint16_t port);

 private:
  bool TakeSharedBlock(uint32_t span, uint32_t* offset);
  uint32_t NextCandidate(uint32_t span);
  bool Lease(uint16_t port);
  void EndLease(uint16_t port);

  const std::filesystem::path counter_;
  std::mutex mu_;
  int leases_fd_ = -1;       // -1: no leases
  std::set<uint16_t> held_;  // leased by this turn
  uint32_t walk_start_;
  uint32_t walked_ = 0;
  uint32_t block_start_ = 0;
  uint32_t block_used_;  // of the block: all of it before the first
};

// Whether 127.0.0.1:`port` (0: any) can be bound for `type` now; `*bound`
// is the port bound.
bool PortBindable(int type, uint16_t port, uint16_t* bound);

// The process's turn, in the temporary directory.
PortTurn& ProcessPortTurn();

}  // namespace zelvar::testing
