// The tests' turn of ports once the shared counter has come round: a port
// another turn (another test process) has taken is skipped while that turn
// lives, as is one the same turn took before, even when nothing is bound to
// it; once its turn has ended, the port is handed out again.
#include "support/port_turn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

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

}  // namespace
}  // namespace zelvar::testing
