// The forwarder's session table: lookup by relay address, stale references,
// and the order of last activity that the idle sweep walks.
#include "peer/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "net/udp_address.h"

namespace zelvar::peer {
namespace {

RelayKey Key(const std::string& hostport) {
  net::UdpAddress addr;
  EXPECT_TRUE(net::UdpAddress::Resolve(hostport, &addr).ok()) << hostport;
  return RelayKey::Of(addr);
}

Session WithFd(int fd, int64_t at) {
  Session s;
  s.fd = fd;
  s.last_active_ns = at;
  return s;
}

TEST(SessionTableTest, FindsByAddressAndDetectsStaleReferences) {
  SessionTable table;
  const SessionTable::Ref a = table.Insert(Key("127.0.0.1:1000"), WithFd(10, 1));
  table.Insert(Key("127.0.0.1:1001"), WithFd(11, 2));
  table.Insert(Key("[::1]:1000"), WithFd(12, 3));

  SessionTable::Ref found{};
  ASSERT_NE(table.Find(Key("127.0.0.1:1001"), &found), nullptr);
  EXPECT_EQ(table.Get(found)->fd, 11);
  // An IPv4 relay address and its IPv4-mapped form are one relay.
  ASSERT_NE(table.Find(Key("[::ffff:127.0.0.1]:1000"), &found), nullptr);
  EXPECT_EQ(table.Get(found)->fd, 10);
  EXPECT_EQ(table.Find(Key("127.0.0.2:1000"), &found), nullptr);
  EXPECT_EQ(table.size(), 3u);

  // The slot of a removed session is reused; the old reference (an event
  // still queued for the closed socket) must not reach the new session.
  table.Erase(a.slot);
  EXPECT_EQ(table.Get(a), nullptr);
  const SessionTable::Ref reused = table.Insert(Key("127.0.0.9:9"), WithFd(19, 4));
  EXPECT_EQ(reused.slot, a.slot);
  EXPECT_NE(reused.generation, a.generation);
  EXPECT_EQ(table.Get(a), nullptr);
  EXPECT_EQ(table.Get(reused)->fd, 19);
  EXPECT_EQ(table.Find(Key("127.0.0.1:1000"), &found), nullptr);
}

// Random inserts, touches, answers and removals against two plain lists:
// one in order of activity, whose front Oldest() must always be, and one of
// the sessions not answered yet in order of opening, whose front
// OldestUnanswered() must always be (touches do not move it). Walking each
// by removal must give its whole order.
TEST(SessionTableTest, KeepsSessionsInOrderOfActivityAndUnansweredOnesInOrderOfOpening) {
  SessionTable table;
  std::list<int> order;             // fds, least recently active first
  std::list<int> unanswered;        // fds, opened first first
  std::map<int, uint32_t> slot_of;  // fd -> slot
  std::mt19937 rng(14);
  int64_t now = 0;
  int next_fd = 0;
  auto front_is = [&](uint32_t slot, const std::list<int>& list) {
    if (list.empty()) return slot == SessionTable::kNone;
    return slot != SessionTable::kNone && table.At(slot)->fd == list.front();
  };
  for (int step = 0; step < 5000; ++step) {
    ++now;
    const int op = static_cast<int>(rng() % 4);
    if (op == 0 || order.empty()) {
      const int fd = next_fd++;
      const auto ref = table.Insert(Key("127.0.0.1:" + std::to_string(1 + fd)), WithFd(fd, now));
      slot_of[fd] = ref.slot;
      order.push_back(fd);
      unanswered.push_back(fd);
      EXPECT_FALSE(table.At(ref.slot)->answered);
    } else {
      auto it = order.begin();
      std::advance(it, static_cast<long>(rng() % order.size()));
      const int fd = *it;
      if (op == 1) {
        order.erase(it);
        table.Touch(slot_of[fd], now);
        EXPECT_EQ(table.At(slot_of[fd])->last_active_ns, now);
        order.push_back(fd);
      } else if (op == 2) {
        table.MarkAnswered(slot_of[fd]);  // again for some: no change
        EXPECT_TRUE(table.At(slot_of[fd])->answered);
        unanswered.remove(fd);
      } else {
        order.erase(it);
        unanswered.remove(fd);
        table.Erase(slot_of[fd]);
        slot_of.erase(fd);
      }
    }
    ASSERT_EQ(table.size(), order.size());
    ASSERT_TRUE(front_is(table.Oldest(), order)) << "step " << step;
    ASSERT_TRUE(front_is(table.OldestUnanswered(), unanswered)) << "step " << step;
  }
  while (!unanswered.empty()) {
    ASSERT_TRUE(front_is(table.OldestUnanswered(), unanswered));
    order.remove(unanswered.front());
    table.Erase(table.OldestUnanswered());
    unanswered.pop_front();
  }
  EXPECT_EQ(table.OldestUnanswered(), SessionTable::kNone);
  while (!order.empty()) {
    ASSERT_TRUE(front_is(table.Oldest(), order));
    table.Erase(table.Oldest());
    order.pop_front();
  }
  EXPECT_EQ(table.Oldest(), SessionTable::kNone);
}

}  // namespace
}  // namespace zelvar::peer
