// The tests' turn of ports once the shared counter has come round: a port
// another turn (another test process) has taken is skipped while that turn
// lives, as is one the same turn took before, even when nothing is bound to
// it, and a long run of such ports is walked past; once its turn has
// ended, the port is handed out again.
#include "support/port_turn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <set>

#include "support/process.h"

namespace zelvar::testing {
namespace {

TEST(PortTurnTest, ALeasedPortIsSkippedWhenTheTurnComesRound) {
  for (const bool sameTurn : {false, true}) {
    SCOPED_TRACE(sameTurn ? "the same turn" : "another turn");
    TempDir dir;
    auto first = std::make_unique<PortTurn>(dir.path());
    PortTurn other(dir.path());
    PortTurn& next = sameTurn ? *first : other;
    const uint16_t port = first->Take(SOCK_DGRAM);  // not bound: taken to be bound later
    next.ComeRoundTo(port);
    const uint16_t meanwhile = next.Take(SOCK_DGRAM);
    EXPECT_NE(meanwhile, port);
    EXPECT_NE(next.Take(SOCK_STREAM), port);
    if (sameTurn) continue;
    first.reset();
    other.ComeRoundTo(port);
    EXPECT_EQ(other.Take(SOCK_DGRAM), port);
  }
}

// Another turn holding a long run of ports (a test with thousands of
// clients) is walked past to a free port below the ephemeral range, not
// left for a port the kernel picks.
TEST(PortTurnTest, ALongRunOfLeasedPortsIsWalkedPast) {
  TempDir dir;
  PortTurn holder(dir.path());
  PortTurn next(dir.path());
  const uint16_t start = holder.Take(SOCK_DGRAM);
  std::set<uint16_t> held{start};
  for (int i = 0; i < 2000; ++i) held.insert(holder.Take(SOCK_DGRAM));
  next.ComeRoundTo(start);
  const uint16_t port = next.Take(SOCK_DGRAM);
  EXPECT_EQ(held.count(port), 0u) << port;
  unsigned ephemeral = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  EXPECT_LT(port, ephemeral) << "a port from the kernel";
}

}  // namespace
}  // namespace zelvar::testing
