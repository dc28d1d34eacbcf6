// The API in this process under concurrent requests: the Manager's lock
// lets exactly one of many simultaneous additions of a port through,
// add/get/delete cycles on several ports at once stay consistent while
// health checks keep being answered, and an addition whose name lookup
// hangs holds up no other request, not even when as many wait as the API
// has workers. While an upgrade holds the proxies still, changes are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api/api.h"
#include "http/http_client.h"
#include "log/sink.h"
#include "net/clock.h"
#include "proxy/manager.h"
#include "support/eventually.h"
#include "support/fake_lookup.h"
#include "support/net.h"

namespace zelvar::api {
namespace {

using testing::HttpConnection;

std::string Definition(uint16_t port, const std::string& upstream = "127.0.0.1") {
  return "{\"bindPort\":" + std::to_string(port) + ",\"upstreamAddress\":\"" + upstream +
         "\",\"upstreamPort\":9,\"name\":\"c\","
         "\"aesKey\":\"MDEyMzQ1Njc4OWFiY2RlZg==\",\"aesIV\":\"ZmVkY2JhOTg3NjU0MzIxMA==\","
         "\"crcMagic\":\"EjRWeA==\"}";
}

class ApiConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sink = std::make_shared<log::MemorySink>();
    log::Logger logger = log::Logger::New(log::Level::kError, sink);
    proxy::GetManager().Configure(false, logger, "127.0.0.1", 4096, 1000, 30000);
    port_ = testing::FreeTcpPort();
    // The static raw pointer takes ownership here; TearDownTestSuite deletes it.
    api_ = GetAPI("127.0.0.1", port_, false, logger).release();
    api_->Start();
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  // Returns -1 when no answer arrives. That matches no expected code and stays distinct from the 0
  // that the slow-lookup tests use for "not answered yet".
  static int Status(HttpConnection& c, const std::string& method, const std::string& target,
                    const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // Without this header the API answers a POST to /proxy with 415.
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    auto r = c.Roundtrip(method, target, body, headers);
    return r ? r->status : -1;
  }

  static inline uint16_t port_ = 0;
  static inline API* api_ = nullptr;
};

TEST_F(ApiConcurrencyTest, OneOfManySimultaneousAdditionsOfAPortWins) {
  const uint16_t udp = testing::FreeUdpPort();
  constexpr int kClients = 8;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the joins make the values visible here.
  std::vector<int> statuses(kClients, 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Connecting before the wait on `go` leaves only the request itself to race.
      HttpConnection c(port_);
      while (!go.load()) std::this_thread::yield();
      statuses[i] = Status(c, "POST", "/proxy", Definition(udp));
    });
  }
  go = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  // With one 201, seven 409s account for all 8 clients, so no other status or lost answer can slip
  // through.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kClients - 1);
  HttpConnection c(port_);
  EXPECT_EQ(Status(c, "DELETE", "/proxy/" + std::to_string(udp)), 200);
}

// While an upgrade holds the table of proxies still, additions and removals
// are answered 503 and change nothing; reads go on; afterwards both work.
TEST_F(ApiConcurrencyTest, ChangesDuringAnUpgradeAreRefusedAndNothingChanges) {
  const uint16_t kept = testing::FreeUdpPort();
  const uint16_t refused = testing::FreeUdpPort();
  const std::string keptTarget = "/proxy/" + std::to_string(kept);
  HttpConnection c(port_);
  ASSERT_EQ(Status(c, "POST", "/proxy", Definition(kept)), 201);
  ASSERT_TRUE(proxy::GetManager().HoldChanges(net::MonotonicNanos() + 5'000'000'000));
  auto add = c.Roundtrip("POST", "/proxy", Definition(refused),
                         {{"Content-Type", "application/json"}});
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 503);
  EXPECT_NE(add->body.find("an upgrade is under way"), std::string::npos) << add->body;
  EXPECT_EQ(Status(c, "DELETE", keptTarget), 503);
  EXPECT_EQ(Status(c, "GET", keptTarget), 200);
  EXPECT_EQ(Status(c, "GET", "/proxy/" + std::to_string(refused)), 404);
  proxy::GetManager().ReleaseChanges();
  EXPECT_EQ(Status(c, "POST", "/proxy", Definition(refused)), 201);
  EXPECT_EQ(Status(c, "DELETE", keptTarget), 200);
  EXPECT_EQ(Status(c, "DELETE", "/proxy/" + std::to_string(refused)), 200);
}

TEST_F(ApiConcurrencyTest, CyclesOnSeveralPortsStayConsistent) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 10;
  std::atomic<bool> done{false};
  std::atomic<int> health_failures{0};
  std::thread health([&] {
    HttpConnection c(port_);
    while (!done.load()) {
      if (Status(c, "GET", "/healthcheck") != 200) ++health_failures;
    }
  });
  std::vector<std::string> failures(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      HttpConnection c(port_);
      const uint16_t udp = testing::FreeUdpPort();
      const std::string target = "/proxy/" + std::to_string(udp);
      // A worker stops at its first bad round, so the text kept is that of the original failure.
      for (int round = 0; round < kRounds && failures[w].empty(); ++round) {
        int add = Status(c, "POST", "/proxy", Definition(udp));
        int get = Status(c, "GET", target);
        int remove = Status(c, "DELETE", target);
        int gone = Status(c, "GET", target);
        // From the second round on, the 201 also shows that the previous DELETE freed the port for
        // a new registration.
        if (add != 201 || get != 200 || remove != 200 || gone != 404) {
          failures[w] = "round " + std::to_string(round) + ": " + std::to_string(add) + " " +
                        std::to_string(get) + " " + std::to_string(remove) + " " +
                        std::to_string(gone);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // Set only after the workers are joined, so health checks run for as long as the cycles do.
  done = true;
  health.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
  EXPECT_EQ(health_failures.load(), 0);
}

TEST_F(ApiConcurrencyTest, ASlowNameLookupHoldsUpOnlyItsOwnAddition) {
  testing::FakeLookup lookup;
  lookup.Add("slow.test", "127.0.0.1");
  lookup.Hold("slow.test");
  proxy::GetManager().Lookup = lookup.Fn();
  const uint16_t slow = testing::FreeUdpPort();
  const uint16_t other = testing::FreeUdpPort();
  std::atomic<int> slow_status{0};
  std::thread adding([&] {
    HttpConnection c(port_);
    slow_status = Status(c, "POST", "/proxy", Definition(slow, "slow.test"));
  });
  // On every way out of the test: the lookup answers, the addition ends and
  // the Manager gets its own lookup back.
  struct Finish {
    testing::FakeLookup& lookup;
    std::thread& thread;
    // The order matters: joining before the release would wait forever on the held lookup, and
    // destroying a thread that is still joinable ends the process. As `finish` is declared last,
    // it runs while `lookup` and `adding` still exist.
    ~Finish() {
      lookup.ReleaseAll();
      if (thread.joinable()) thread.join();
      proxy::GetManager().Lookup = &net::UdpAddress::Resolve;
    }
  } finish{lookup, adding};
  // Proves the addition is inside its lookup; otherwise the requests below might finish before it
  // even arrived.
  ASSERT_TRUE(testing::Eventually([&] { return lookup.Waiting("slow.test") == 1; }));

  HttpConnection c(port_);
  const std::string target = "/proxy/" + std::to_string(other);
  EXPECT_EQ(Status(c, "GET", "/healthcheck"), 200);
  EXPECT_EQ(Status(c, "POST", "/proxy", Definition(other)), 201);
  EXPECT_EQ(Status(c, "GET", target), 200);
  EXPECT_EQ(Status(c, "GET", "/metrics"), 200);
  EXPECT_EQ(Status(c, "DELETE", target), 200);
  EXPECT_EQ(Status(c, "GET", target), 404);
  EXPECT_EQ(slow_status.load(), 0);  // still waiting

  lookup.Release("slow.test");
  // The answer is stored before the thread ends, so the join makes it readable; Finish then finds
  // nothing left to join.
  adding.join();
  EXPECT_EQ(slow_status.load(), 201);
  EXPECT_EQ(Status(c, "DELETE", "/proxy/" + std::to_string(slow)), 200);
}

// As many slow additions as the API has workers, and a removal that waits
// for one of them, hold no API thread: health checks, /metrics and every
// request about other ports are answered meanwhile, and each waiting
// request gets the answer it would have had at once.
TEST_F(ApiConcurrencyTest, FourSlowLookupsAndARemovalHoldUpNoOtherRequest) {
  constexpr int kSlow = 4;
  testing::FakeLookup lookup;
  std::vector<uint16_t> slow_ports;
  for (int i = 0; i < kSlow; ++i) {
    const std::string host = "slow" + std::to_string(i) + ".test";
    lookup.Add(host, "127.0.0.1");
    lookup.Hold(host);
    slow_ports.push_back(testing::FreeUdpPort());
  }
  proxy::GetManager().Lookup = lookup.Fn();
  // One slot per slow addition, plus slot kSlow for the removal. Atomics cannot be moved, so the
  // vector gets its full size at once.
  std::vector<std::atomic<int>> statuses(kSlow + 1);
  std::vector<std::thread> waiting;
  struct Finish {
    testing::FakeLookup& lookup;
    // A reference, so threads appended after `finish` is built are joined too.
    std::vector<std::thread>& threads;
    ~Finish() {
      lookup.ReleaseAll();
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
      proxy::GetManager().Lookup = &net::UdpAddress::Resolve;
    }
  } finish{lookup, waiting};
  for (int i = 0; i < kSlow; ++i) {
    waiting.emplace_back([&, i] {
      HttpConnection c(port_);
      statuses[i] = Status(c, "POST", "/proxy",
                           Definition(slow_ports[i], "slow" + std::to_string(i) + ".test"));
    });
  }
  for (int i = 0; i < kSlow; ++i) {
    const std::string host = "slow" + std::to_string(i) + ".test";
    // Each addition has its own host name, so a count of 1 per name shows that all four are
    // parked.
    ASSERT_TRUE(testing::Eventually([&] { return lookup.Waiting(host) == 1; })) << host;
  }
  // A removal of a port whose start waits, waiting in turn.
  waiting.emplace_back([&] {
    HttpConnection c(port_);
    statuses[kSlow] = Status(c, "DELETE", "/proxy/" + std::to_string(slow_ports[0]));
  });

  HttpConnection c(port_);
  const uint16_t other = testing::FreeUdpPort();
  const std::string target = "/proxy/" + std::to_string(other);
  EXPECT_EQ(Status(c, "GET", "/healthcheck"), 200);
  EXPECT_EQ(Status(c, "GET", "/metrics"), 200);
  // A port whose start still waits for its lookup is already registered and visible.
  EXPECT_EQ(Status(c, "GET", "/proxy/" + std::to_string(slow_ports[1])), 200);
  EXPECT_EQ(Status(c, "POST", "/proxy", Definition(other)), 201);
  EXPECT_EQ(Status(c, "POST", "/proxy", Definition(other)), 409);
  EXPECT_EQ(Status(c, "GET", target), 200);
  EXPECT_EQ(Status(c, "DELETE", target), 200);
  EXPECT_EQ(Status(c, "DELETE", target), 404);
  EXPECT_EQ(Status(c, "GET", "/metrics"), 200);
  // Runs to kSlow inclusive to cover the removal's slot.
  for (int i = 0; i <= kSlow; ++i) EXPECT_EQ(statuses[i].load(), 0) << i;  // still waiting

  lookup.ReleaseAll();
  for (std::thread& t : waiting) t.join();
  for (int i = 0; i < kSlow; ++i) EXPECT_EQ(statuses[i].load(), 201) << i;
  // The removal succeeds once the addition it waited for has ended, so port 0 answers both 201 and
  // 200 and is then gone.
  EXPECT_EQ(statuses[kSlow].load(), 200);
  EXPECT_EQ(Status(c, "GET", "/proxy/" + std::to_string(slow_ports[0])), 404);
  // Starts at 1 because the removal already took slow_ports[0].
  for (int i = 1; i < kSlow; ++i) {
    EXPECT_EQ(Status(c, "DELETE", "/proxy/" + std::to_string(slow_ports[i])), 200) << i;
  }
}

}  // namespace
}  // namespace zelvar::api
