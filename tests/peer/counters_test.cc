// The peer's counter lists: every counter lands in its own place of the
// summary line, and Add sums every one of them. Each counter gets a
// distinct value, so a piece out of order or a counter left out shows.
#include <gtest/gtest.h>

#include <string>

#include "peer/forwarder.h"
#include "peer/peer_worker.h"

namespace zelvar::peer {
namespace {

// Sets the counters of a list to first, first + 1, ... in list order.
#define ZELVAR_TEST_NUMBER_(name, piece) c.name = first++;

PeerCounters NumberedPeer(uint64_t first) {
  PeerCounters c;
  ZELVAR_PEER_COUNTERS(ZELVAR_TEST_NUMBER_)
  return c;
}

ForwardCounters NumberedForward(uint64_t first) {
  ForwardCounters c;
  ZELVAR_FORWARD_COUNTERS(ZELVAR_TEST_NUMBER_)
  return c;
}

#undef ZELVAR_TEST_NUMBER_

TEST(PeerCountersTest, SummaryLineNamesEachCounterInItsPlace) {
  EXPECT_EQ(PeerCounters().Summary(),
            "received 0 datagrams (0 heartbeats, 0 reply heartbeats), answered 0, acked 0, "
            "refused 0, send errors 0");
  EXPECT_EQ(NumberedPeer(1).Summary(),
            "received 1 datagrams (2 heartbeats, 3 reply heartbeats), answered 4, acked 5, "
            "refused 6, send errors 7");
  // Values past 32 bits print whole.
  EXPECT_EQ(NumberedPeer(UINT64_MAX - 6).Summary(),
            "received 18446744073709551609 datagrams (18446744073709551610 heartbeats, "
            "18446744073709551611 reply heartbeats), answered 18446744073709551612, acked "
            "18446744073709551613, refused 18446744073709551614, send errors "
            "18446744073709551615");
}

TEST(PeerCountersTest, ForwardSummaryLineNamesEachCounterInItsPlace) {
  EXPECT_EQ(NumberedForward(1).Summary(),
            "received 1 datagrams (2 heartbeats, 3 reply heartbeats), acked 4, refused 5; "
            "forwarded 6 datagrams (7 bytes) to the server, answered 8 (9 bytes), dropped 10 "
            "answers over 2048 bytes; sessions opened 11, closed idle 12, evicted 13, refused "
            "14; send errors 15");
}

TEST(PeerCountersTest, AddSumsEveryCounter) {
  PeerCounters peer = NumberedPeer(1);
  peer.Add(NumberedPeer(100));
  EXPECT_EQ(peer.Summary(),
            "received 101 datagrams (103 heartbeats, 105 reply heartbeats), answered 107, "
            "acked 109, refused 111, send errors 113");

  ForwardCounters forward = NumberedForward(1);
  forward.Add(NumberedForward(100));
  forward.Add(ForwardCounters());
  EXPECT_EQ(forward.Summary(),
            "received 101 datagrams (103 heartbeats, 105 reply heartbeats), acked 107, refused "
            "109; forwarded 111 datagrams (113 bytes) to the server, answered 115 (117 bytes), "
            "dropped 119 answers over 2048 bytes; sessions opened 121, closed idle 123, evicted "
            "125, refused 127; send errors 129");
}

}  // namespace
}  // namespace zelvar::peer
