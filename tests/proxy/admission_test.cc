// Admission of new client sessions under the optional limits, the order in
// which unconfirmed sessions make room, and the reading of the limits from
// a definition.
#include "proxy/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/client_key.h"
#include "proxy/connection_table.h"
#include "proxy/session_budget.h"

namespace zelvar::proxy {
namespace {

using Verdict = Admission::Verdict;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kT0 = 1000 * kSecond;  // a monotonic time well after boot

net::UdpAddress Addr(const std::string& hostport) {
  net::UdpAddress a;
  EXPECT_TRUE(net::UdpAddress::Resolve(hostport, &a).ok()) << hostport;
  return a;
}

AdmissionLimits Limits(ProxyInstance d) {
  AdmissionLimits l;
  Status st = ReadAdmissionLimits(d, &l);
  EXPECT_TRUE(st.ok()) << st.message();
  return l;
}

TEST(AdmissionLimitsTest, InvalidValuesAreRefusedByFieldName) {
  struct Case {
    const char* name;
    void (*set)(ProxyInstance*);
    std::string error;  // empty: valid
  } cases[] = {
      {"none", [](ProxyInstance*) {}, ""},
      {"zeros",
       [](ProxyInstance* d) {
         d->MaxClients = 0;
         d->ClientRate = 0;
       },
       ""},
      {"max clients", [](ProxyInstance* d) { d->MaxClients = -1; },
       "maxClients: must be 0 or more"},
      {"per source", [](ProxyInstance* d) { d->MaxClientsPerSource = -5; },
       "maxClientsPerSource: must be 0 or more"},
      {"new per second", [](ProxyInstance* d) { d->NewClientsPerSecond = INT64_MIN; },
       "newClientsPerSecond: must be 0 or more"},
      {"client rate", [](ProxyInstance* d) { d->ClientRate = -1; },
       "clientRate: must be 0 or more"},
      {"queue delay", [](ProxyInstance* d) { d->MaxQueueDelay = -20; },
       "maxQueueDelay: must be 0 or more"},
      {"one loop", [](ProxyInstance* d) { d->Loops = 1; }, ""},
      {"no loops given as 0", [](ProxyInstance* d) { d->Loops = 0; }, ""},
      {"two loops", [](ProxyInstance* d) { d->Loops = 2; }, ""},
      {"most loops", [](ProxyInstance* d) { d->Loops = 1024; }, ""},
      {"too many loops", [](ProxyInstance* d) { d->Loops = 1025; },
       "loops: must be 1024 or less"},
      {"huge loops", [](ProxyInstance* d) { d->Loops = INT64_MAX; },
       "loops: must be 1024 or less"},
      {"negative loops", [](ProxyInstance* d) { d->Loops = -1; }, "loops: must be 0 or more"},
      {"huge rates",
       [](ProxyInstance* d) {
         d->ClientRate = INT64_MAX;
         d->NewClientsPerSecond = INT64_MAX;
       },
       ""},
      {"allow",
       [](ProxyInstance* d) {
         d->AllowSources = TextList{"10.0.0.0/8", "::1"};
       },
       ""},
      {"bad allow",
       [](ProxyInstance* d) {
         d->AllowSources = TextList{"10.0.0.0/8", "10.0.0.0/40"};
       },
       "allowSources: \"10.0.0.0/40\" has a prefix length out of range"},
      {"bad deny", [](ProxyInstance* d) { d->DenySources = TextList{"nope"}; },
       "denySources: \"nope\" is no IP prefix"},
      {"wrong kind noted by a decoder",
       [](ProxyInstance* d) { d->Invalid = "clientRate: must be a whole number"; },
       "clientRate: must be a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyInstance d;
    c.set(&d);
    AdmissionLimits l;
    Status st = ReadAdmissionLimits(d, &l);
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(st.ok(), c.error.empty());
  }
}

// One datagram of a source without a session, at a time, and what the
// admission says; an admitted one opens a session (kept open unless closed).
struct Step {
  const char* source;
  int64_t at;  // nanoseconds after kT0
  Verdict want;
  bool closeAfter = false;  // the session ends at once
};

void RunSteps(const AdmissionLimits& limits, const std::vector<Step>& steps) {
  Admission admission(limits);
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++) + " " + s.source);
    const net::UdpAddress src = Addr(s.source);
    EXPECT_EQ(admission.Check(src, kT0 + s.at), s.want);
    if (s.want == Verdict::kAdmit) {
      admission.Opened(src, kT0 + s.at);
      if (s.closeAfter) admission.Closed(src, kT0 + s.at);
    }
  }
}

TEST(AdmissionTest, AllowAndDenyLists) {
  ProxyInstance d;
  d.AllowSources = TextList{"127.1.0.0/16", "2001:db8::/32"};
  d.DenySources = TextList{"127.1.2.0/24"};
  RunSteps(Limits(d), {
                          {"127.1.0.1:5", 0, Verdict::kAdmit},
                          {"127.1.2.3:5", 0, Verdict::kDenied},  // deny wins
                          {"127.2.0.1:5", 0, Verdict::kDenied},  // not listed
                          {"[2001:db8::7]:5", 0, Verdict::kAdmit},
                          {"[2001:db9::7]:5", 0, Verdict::kDenied},
                      });
  ProxyInstance onlyDeny;
  onlyDeny.DenySources = TextList{"127.9.0.0/16"};
  RunSteps(Limits(onlyDeny),
           {{"127.9.1.1:1", 0, Verdict::kDenied}, {"127.8.1.1:1", 0, Verdict::kAdmit}});
  ProxyInstance emptyAllow;
  emptyAllow.AllowSources = TextList{};  // present and empty: nobody
  RunSteps(Limits(emptyAllow), {{"127.0.0.1:1", 0, Verdict::kDenied}});
}

TEST(AdmissionTest, SessionsPerSourceAddress) {
  ProxyInstance d;
  d.MaxClientsPerSource = 2;
  RunSteps(Limits(d), {
                          {"127.0.0.1:1", 0, Verdict::kAdmit},
                          {"127.0.0.1:2", 0, Verdict::kAdmit},
                          {"127.0.0.1:3", 0, Verdict::kPerSourceCap},  // same address, third port
                          {"127.0.0.2:1", 0, Verdict::kAdmit},         // another address
                          {"[2001:db8:1:2::1]:1", 0, Verdict::kAdmit},
                          {"[2001:db8:1:2::ffff]:1", 0, Verdict::kAdmit},
                          {"[2001:db8:1:2:aaaa::1]:1", 0, Verdict::kPerSourceCap},  // same /64
                          {"[2001:db8:1:3::1]:1", 0, Verdict::kAdmit},              // next /64
                      });
  // A closed session gives its place back.
  RunSteps(Limits(d), {
                          {"127.0.0.1:1", 0, Verdict::kAdmit, true},
                          {"127.0.0.1:2", 0, Verdict::kAdmit, true},
                          {"127.0.0.1:3", 0, Verdict::kAdmit},
                      });
}

TEST(AdmissionTest, NewSessionsPerSecondPerSource) {
  ProxyInstance d;
  d.NewClientsPerSecond = 2;
  RunSteps(Limits(d), {
                          {"127.0.0.1:1", 0, Verdict::kAdmit, true},
                          {"127.0.0.1:2", 0, Verdict::kAdmit, true},  // a second's worth at once
                          {"127.0.0.1:3", 0, Verdict::kNewSessionRate},
                          {"127.0.0.2:1", 0, Verdict::kAdmit},  // other sources are not held up
                          {"127.0.0.1:3", kSecond / 2, Verdict::kAdmit},
                          {"127.0.0.1:4", kSecond / 2, Verdict::kNewSessionRate},
                          {"127.0.0.1:4", 2 * kSecond, Verdict::kAdmit},
                      });
}

TEST(AdmissionTest, ProxyCap) {
  ProxyInstance d;
  d.MaxClients = 3;
  Admission a(Limits(d));
  EXPECT_FALSE(a.AtCap(0));
  EXPECT_FALSE(a.AtCap(2));
  EXPECT_TRUE(a.AtCap(3));
  EXPECT_TRUE(a.AtCap(4));
  Admission none;
  EXPECT_FALSE(none.AtCap(1000000));
}

TEST(AdmissionTest, ClientRateAllowsAShortBurstThenTheRate) {
  struct Case {
    int64_t rate;
    int64_t burst;
  } cases[] = {{1, 4}, {40, 10}, {1000, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(ClientRateBurst(c.rate), c.burst);
    ProxyInstance d;
    d.ClientRate = c.rate;
    Admission a(Limits(d));
    RateBucket bucket;
    int64_t now = kT0;
    for (int64_t i = 0; i < c.burst; ++i) EXPECT_TRUE(a.TakeDatagram(&bucket, now)) << i;
    EXPECT_FALSE(a.TakeDatagram(&bucket, now));
    // Over one more second exactly `rate` more pass, spread out.
    int passed = 0;
    const int64_t step = kSecond / (c.rate * 4);
    for (int64_t t = step; t <= kSecond; t += step)
      passed += a.TakeDatagram(&bucket, now + t) ? 1 : 0;
    EXPECT_GE(passed, c.rate - 1);
    EXPECT_LE(passed, c.rate + 1);
  }
  Admission unlimited;
  RateBucket bucket;
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(unlimited.TakeDatagram(&bucket, kT0));
}

// Sources without sessions are forgotten once their buckets are full again,
// so a flood of one-datagram sources leaves no table behind.
TEST(AdmissionTest, SourceBookkeepingStaysBounded) {
  ProxyInstance d;
  d.MaxClientsPerSource = 1;
  d.NewClientsPerSecond = 1;
  Admission a(Limits(d));
  for (int i = 0; i < 5000; ++i) {
    const net::UdpAddress src =
        Addr("127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1");
    const int64_t now = kT0 + i * (kSecond / 1000);
    ASSERT_EQ(a.Check(src, now), Verdict::kAdmit);
    a.Opened(src, now);
    a.Closed(src, now);
  }
  EXPECT_LE(a.sourcesTracked(), 2048u);
}

// ---- the order in which unconfirmed sessions make room ----

net::ClientKey KeyOf(int i) {
  return net::ClientKey::Of(Addr("127.0.0.1:" + std::to_string(1000 + i)));
}

TEST(UnconfirmedOrderTest, OldestUnconfirmedFirstConfirmedNever) {
  ConnectionTable t;
  std::vector<uint32_t> slot;
  for (int i = 0; i < 5; ++i) {
    connection c;
    c.opened = i;
    c.confirmed = i == 0;  // opened confirmed, as the heartbeat's is
    slot.push_back(t.Insert(KeyOf(i), c).slot);
  }
  EXPECT_EQ(t.unconfirmed(), 4u);
  EXPECT_EQ(t.OldestUnconfirmed(), slot[1]);
  t.Confirm(slot[1]);
  t.Confirm(slot[1]);  // twice changes nothing
  EXPECT_EQ(t.OldestUnconfirmed(), slot[2]);
  t.Erase(slot[3]);  // from the middle
  // Closing the oldest again and again walks the rest in opening order and
  // never reaches a confirmed one.
  std::vector<uint32_t> order;
  while (t.OldestUnconfirmed() != ConnectionTable::kNone) {
    order.push_back(t.OldestUnconfirmed());
    t.Erase(order.back());
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{slot[2], slot[4]}));
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.unconfirmed(), 0u);
  // A slot used again joins as the newest.
  connection c;
  const uint32_t again = t.Insert(KeyOf(9), c).slot;
  connection d;
  const uint32_t later = t.Insert(KeyOf(10), d).slot;
  EXPECT_EQ(t.OldestUnconfirmed(), again);
  t.Erase(again);
  EXPECT_EQ(t.OldestUnconfirmed(), later);
}

// The sessions of all proxies stay below the open-file limit by a reserve,
// so that the API, lookups and the log still get descriptors in a flood.
TEST(SessionBudgetTest, LeavesAReserveBelowTheLimit) {
  EXPECT_EQ(SessionBudget::ForLimit(20000).max(), 20000 - SessionBudget::kReserve);
  EXPECT_EQ(SessionBudget::ForLimit(100).max(), 50);  // a small limit keeps half
  EXPECT_EQ(SessionBudget::ForLimit(-1).max(), INT64_MAX);
  SessionBudget b(2);
  EXPECT_TRUE(b.TryTake());
  EXPECT_TRUE(b.TryTake());
  EXPECT_FALSE(b.TryTake());
  EXPECT_EQ(b.used(), 2);
  b.Give();
  EXPECT_TRUE(b.TryTake());
}

}  // namespace
}  // namespace zelvar::proxy
