#include "proxy/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <thread>

#include "loop_stall.h"
#include "net/clock.h"
#include "relay_fixture.h"
#include "support/eventually.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    manager_.Configure(true, logger_, "127.0.0.1", 4096, 1000, 30000);
    manager_.Lookup = lookup_.Fn();
  }

  ProxyInstance Definition(int64_t port) {
    ProxyInstance p;
    p.BindPort = port;
    p.UpstreamAddress = "127.0.0.1";
    p.UpstreamPort = upstream_.port();
    p.Name = "p" + std::to_string(port);
    p.AesKey = kAesKey;
    p.AesIV = kAesIV;
    p.CrcKey = kCrcKey;
    p.CrcMagic = kCrcMagic;
    p.Udprandkey = kRandKey;
    return p;
  }

  // A definition on `port` whose upstream's lookup waits until released
  // ("slow.test").
  ProxyInstance SlowDefinition(int64_t port) {
    lookup_.Add("slow.test", "127.0.0.1");
    lookup_.Hold("slow.test");
    ProxyInstance p = Definition(port);
    p.UpstreamAddress = "slow.test";
    return p;
  }

  // "UDP Proxy started!" lines of the proxy on `port`.
  int StartedLines(int64_t port) {
    int n = 0;
    for (const auto& l : sink_->Lines()) {
      testing::LogLine line(l);
      if (line.ok() && line.msg() == "UDP Proxy started!" && line.Int("bind port") == port) ++n;
    }
    return n;
  }

  // Sends `payload` to the proxy on `port` and tells whether it reached the
  // upstream.
  bool Relays(int64_t port, const std::string& payload) {
    testing::UdpSocket client;
    client.SendTo(payload, "127.0.0.1", static_cast<uint16_t>(port));
    auto up = UpstreamReceive();
    return up && up->payload == payload;
  }

  Manager manager_;
};

TEST_F(ManagerTest, ConfigureLogsItsSettings) {
  auto line = WaitForLog("proxy manager configured!");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Keys(), (std::vector<std::string>{"level", "ts", "msg", "debug", "bindAddress",
                                                    "bufferSize", "defaultResolveTTL",
                                                    "defaultClientTimeout"}));
  EXPECT_EQ(line->Int("defaultResolveTTL"), 30000);
}

TEST_F(ManagerTest, RegistrationFillsDefaultsAndTagsTheProxyLogger) {
  int64_t port = testing::FreeUdpPort();
  ProxyInstance def = Definition(port);
  def.ClientTimeout = -5;
  ASSERT_TRUE(manager_.RegisterProxy(def));
  auto stored = manager_.GetConfigByBindPort(std::to_string(port));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ClientTimeout, -5);
  EXPECT_EQ(stored->ResolveTTL, 30000);
  EXPECT_EQ(stored->VexloHeartbeatInterval, -1);

  auto started = WaitForLog("UDP Proxy started!");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Keys(),
            (std::vector<std::string>{"level", "ts", "msg", "bind address", "bind port",
                                      "upstream address", "upstream port", "name", "resolveTTL",
                                      "clientTimeout"}));
  EXPECT_EQ(started->Int("clientTimeout"), -5);
  EXPECT_EQ(started->Str("name"), "p" + std::to_string(port));
  // A negative client timeout switches the sweeper off.
  EXPECT_TRUE(WaitForLog("be warned that running without timeout to clients may be dangerous"));

  // The proxy relays.
  testing::UdpSocket client;
  client.SendTo("ping", "127.0.0.1", static_cast<uint16_t>(port));
  auto up = UpstreamReceive();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "ping");
  EXPECT_TRUE(manager_.UnregisterByBindPort(std::to_string(port)));
}

TEST_F(ManagerTest, DuplicatesAreRefusedAndKeysAreExactText) {
  int64_t port = testing::FreeUdpPort();
  ASSERT_TRUE(manager_.RegisterProxy(Definition(port)));
  EXPECT_FALSE(manager_.RegisterProxy(Definition(port)));
  auto warn = WaitForLog("proxy already loaded with the same bind port");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Int("bindPort"), port);

  EXPECT_FALSE(manager_.GetConfigByBindPort("0" + std::to_string(port)));
  EXPECT_FALSE(manager_.GetConfigByBindPort("+" + std::to_string(port)));
  EXPECT_FALSE(manager_.UnregisterByBindPort("0" + std::to_string(port)));

  EXPECT_TRUE(manager_.UnregisterByBindPort(std::to_string(port)));
  EXPECT_FALSE(manager_.GetConfigByBindPort(std::to_string(port)));
  EXPECT_FALSE(manager_.UnregisterByBindPort(std::to_string(port)));
  EXPECT_TRUE(manager_.RegisterProxy(Definition(port)));  // registrable again
  EXPECT_TRUE(manager_.UnregisterByBindPort(std::to_string(port)));
}

TEST_F(ManagerTest, FailedBuildIsForgottenAndThePortCanBeRegisteredAgain) {
  struct Case {
    const char* what;
    std::string ProxyInstance::*field;
    const char* value;
    const char* encrypter_line;  // the encrypter's own line, first of the three
  };
  const Case cases[] = {
      {"empty crcMagic", &ProxyInstance::CrcMagic, "", "crcMagic binary.Read failed:"},
      {"2-byte crcMagic", &ProxyInstance::CrcMagic, "AAE=", "crcMagic binary.Read failed:"},
      {"crcMagic not base64", &ProxyInstance::CrcMagic, "EjRW!A==", "crcMagic decode error"},
      {"aesKey not base64", &ProxyInstance::AesKey, "not base64", "aesKey decode error"},
      {"aesIV not base64", &ProxyInstance::AesIV, "ZmVk*", "aesIV decode error"},
      {"crcKey not base64", &ProxyInstance::CrcKey, "a2V", "crcKey decode error"},
      {"5-byte aesKey", &ProxyInstance::AesKey, "c2hvcnQ=", "aesKey length error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t port = testing::FreeUdpPort();
    const std::string key = std::to_string(port);
    ProxyInstance broken = Definition(port);
    broken.*c.field = c.value;
    const size_t before = sink_->Lines().size();
    EXPECT_FALSE(manager_.RegisterProxy(broken));
    // Logged as before the definition was dropped: the encrypter's and the
    // proxy's lines, then the Manager's.
    std::vector<std::string> messages;
    std::optional<testing::LogLine> failed;
    std::vector<std::string> lines = sink_->Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      testing::LogLine line(lines[i]);
      messages.push_back(line.msg());
      if (line.msg() == "Initial Proxy Failed") failed.emplace(lines[i]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{c.encrypter_line, "Initial encrypter error",
                                                  "Initial Proxy Failed"}));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level(), "error");
    EXPECT_EQ(failed->Keys(), (std::vector<std::string>{"level", "ts", "msg", "bindPort"}));
    EXPECT_EQ(failed->Int("bindPort"), port);

    // Nothing is left under the port: no definition, nothing to remove.
    EXPECT_FALSE(manager_.GetConfigByBindPort(key));
    EXPECT_FALSE(manager_.UnregisterByBindPort(key));

    // The corrected definition goes through and runs.
    ASSERT_TRUE(manager_.RegisterProxy(Definition(port)));
    auto stored = manager_.GetConfigByBindPort(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CrcMagic, kCrcMagic);
    testing::UdpSocket client;
    client.SendTo("after the fix", "127.0.0.1", static_cast<uint16_t>(port));
    auto up = UpstreamReceive();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->payload, "after the fix");
    EXPECT_TRUE(manager_.UnregisterByBindPort(key));
  }
}

// An invalid limit refuses the definition with a line naming the field; a
// valid one is stored as given and applied to the running proxy.
TEST_F(ManagerTest, InvalidLimitsRefuseTheDefinitionByName) {
  const int64_t port = testing::FreeUdpPort();
  ProxyInstance bad = Definition(port);
  bad.MaxClientsPerSource = 2;
  bad.DenySources = TextList{"127.0.0.0/8", "127.0.0.1/8"};
  EXPECT_FALSE(manager_.RegisterProxy(bad));
  auto line = WaitForLog("invalid proxy definition");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Int("bindPort"), port);
  EXPECT_EQ(line->Str("error"), "denySources: \"127.0.0.1/8\" has bits set past its prefix length");
  EXPECT_FALSE(manager_.GetConfigByBindPort(std::to_string(port)));
  EXPECT_EQ(StartedLines(port), 0);

  ProxyInstance good = Definition(port);
  good.DenySources = TextList{"127.0.0.0/8"};
  ASSERT_TRUE(manager_.RegisterProxy(good));
  auto stored = manager_.GetConfigByBindPort(std::to_string(port));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DenySources, good.DenySources);
  EXPECT_FALSE(stored->MaxClients);
  // Every loopback source is denied: the datagram is dropped and counted.
  testing::UdpSocket client;
  client.SendTo("denied", "127.0.0.1", static_cast<uint16_t>(port));
  const std::vector<metrics::ProxySample> samples = manager_.StatsSnapshot();
  ASSERT_EQ(samples.size(), 1u);
  const size_t dropped = metrics::StatIndex("datagrams_dropped_denied");
  EXPECT_TRUE(testing::Eventually(
      [&] { return samples[0].stats->Read(net::MonotonicNanos())[dropped] == 1; }));
  EXPECT_FALSE(UpstreamReceive(std::chrono::milliseconds(100)));
  manager_.CloseProxies();
}

// Ports out of range, as a definition file may give them, are refused by
// name: such a proxy would never listen or reach its upstream.
TEST_F(ManagerTest, PortsOutOfRangeRefuseTheDefinitionByName) {
  const int64_t free_port = testing::FreeUdpPort();
  struct Case {
    int64_t bind_port;
    int64_t upstream_port;
    const char* error;
  };
  const Case cases[] = {
      {70000, upstream_.port(), "bindPort: must be 65535 or less"},
      {-3, upstream_.port(), "bindPort: must be 0 or more"},
      {free_port, 99999, "upstreamPort: must be 65535 or less"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ProxyInstance d = Definition(c.bind_port);
    d.UpstreamPort = c.upstream_port;
    const size_t before = sink_->Lines().size();
    EXPECT_FALSE(manager_.RegisterProxy(d));
    // The refusal is logged before the registration gives off.
    const std::vector<std::string> lines = sink_->Lines();
    ASSERT_EQ(lines.size(), before + 1);
    testing::LogLine line(lines.back());
    EXPECT_EQ(line.msg(), "invalid proxy definition");
    EXPECT_EQ(line.level(), "error");
    EXPECT_EQ(line.Int("bindPort"), c.bind_port);
    EXPECT_EQ(line.Str("error"), c.error);
    EXPECT_FALSE(manager_.GetConfigByBindPort(std::to_string(c.bind_port)));
  }
  // The port stays free for the corrected definition.
  ASSERT_TRUE(manager_.RegisterProxy(Definition(free_port)));
  EXPECT_TRUE(Relays(free_port, "in range"));
  manager_.CloseProxies();
}

// A registration names one proxy on a port: removing "the proxy that
// registration made" does nothing once another took its place.
TEST_F(ManagerTest, ARegistrationIsRemovedOnlyWhileItHoldsThePort) {
  const int64_t port = testing::FreeUdpPort();
  const std::string key = Manager::Key(port);
  EXPECT_EQ(manager_.RegistrationOf(key), 0u);
  const Manager::Registration first = manager_.RegisterTracked(Definition(port));
  ASSERT_NE(first, 0u);
  EXPECT_EQ(manager_.RegistrationOf(key), first);
  EXPECT_EQ(manager_.RegisterTracked(Definition(port)), 0u);  // the port is taken
  EXPECT_EQ(manager_.RegistrationOf(key), first);

  ASSERT_TRUE(manager_.UnregisterByBindPort(key));
  EXPECT_EQ(manager_.RegistrationOf(key), 0u);
  EXPECT_FALSE(manager_.UnregisterRegistration(key, first));
  const Manager::Registration second = manager_.RegisterTracked(Definition(port));
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_FALSE(manager_.UnregisterRegistration(key, first));
  EXPECT_TRUE(Relays(port, "still the second"));
  EXPECT_TRUE(manager_.UnregisterRegistration(key, second));
  EXPECT_FALSE(manager_.GetConfigByBindPort(key));
}

// The checks a reload makes before it stops anything: what registration
// would refuse, named by field, without a line.
TEST_F(ManagerTest, CheckingADefinitionNamesWhatRegistrationWouldRefuse) {
  const struct {
    const char* what;
    std::function<void(ProxyInstance&)> edit;
    const char* error;  // the start of the message; empty: accepted
  } cases[] = {
      {"valid", [](ProxyInstance&) {}, ""},
      {"bind port out of range", [](ProxyInstance& d) { d.BindPort = 70000; }, "bindPort: "},
      {"negative limit", [](ProxyInstance& d) { d.MaxClients = -1; }, "maxClients: "},
      {"5-byte aesKey", [](ProxyInstance& d) { d.AesKey = "c2hvcnQ="; }, "aesKey: "},
      {"aesIV not base64", [](ProxyInstance& d) { d.AesIV = "ZmVk*"; }, "aesIV: "},
      {"crcKey not base64", [](ProxyInstance& d) { d.CrcKey = "a2V"; }, "crcKey: "},
      {"2-byte crcMagic", [](ProxyInstance& d) { d.CrcMagic = "AAE="; }, "crcMagic: "},
  };
  const size_t before = sink_->Lines().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyInstance d = Definition(testing::FreeUdpPort());
    c.edit(d);
    const Status st = Manager::CheckDefinition(d);
    EXPECT_EQ(st.ok(), *c.error == '\0') << st.message();
    EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
    // Registration agrees.
    EXPECT_EQ(manager_.RegisterProxy(d), st.ok());
  }
  manager_.CloseProxies();
  std::vector<std::string> lines = sink_->Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(before));
  EXPECT_FALSE(lines.empty()) << "registration logs its refusals; the check does not";
}

TEST_F(ManagerTest, ProxyWhosePortIsTakenIsStillRegistered) {
  testing::UdpSocket taken;
  ASSERT_TRUE(manager_.RegisterProxy(Definition(taken.port())));
  EXPECT_TRUE(WaitForLog("error listening on bind port"));
  EXPECT_TRUE(manager_.UnregisterByBindPort(std::to_string(taken.port())));
  EXPECT_FALSE(manager_.GetConfigByBindPort(std::to_string(taken.port())));
}

TEST_F(ManagerTest, ConcurrentRegistrationsOfOnePortLetExactlyOneThrough) {
  int64_t port = testing::FreeUdpPort();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (manager_.RegisterProxy(Definition(port))) ++wins;
      manager_.GetConfigByBindPort(std::to_string(port));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  manager_.CloseProxies();
  EXPECT_TRUE(manager_.UnregisterByBindPort(std::to_string(port)));
}

// A registration whose first lookup hangs holds up its own port only:
// meanwhile other ports are registered and relay, and running proxies are
// read and removed. Once the lookup answers, the proxy starts.
TEST_F(ManagerTest, ASlowFirstLookupHoldsUpOnlyItsOwnPort) {
  const int64_t existing = testing::FreeUdpPort();
  const int64_t slow = testing::FreeUdpPort();
  const int64_t other = testing::FreeUdpPort();
  ASSERT_TRUE(manager_.RegisterProxy(Definition(existing)));

  const ProxyInstance slowDefinition = SlowDefinition(slow);
  std::atomic<bool> registered{false}, meanwhileDone{false};
  std::thread registration, meanwhile;
  // On every way out of the test: the lookup answers, then both threads
  // end before anything they use goes away.
  struct Finish {
    testing::FakeLookup& lookup;
    std::thread& registration;
    std::thread& meanwhile;
    ~Finish() {
      lookup.ReleaseAll();
      if (meanwhile.joinable()) meanwhile.join();
      if (registration.joinable()) registration.join();
    }
  } finish{lookup_, registration, meanwhile};
  registration = std::thread([&] { registered = manager_.RegisterProxy(slowDefinition); });
  ASSERT_TRUE(testing::Eventually([&] { return lookup_.Waiting("slow.test") == 1; }));

  // On a thread of its own, so that a registry that waited for the lookup
  // fails the test instead of hanging it.
  meanwhile = std::thread([&] {
    EXPECT_TRUE(manager_.RegisterProxy(Definition(other)));
    EXPECT_TRUE(Relays(other, "while the lookup waits"));
    EXPECT_TRUE(manager_.GetConfigByBindPort(Manager::Key(existing)));
    EXPECT_TRUE(manager_.GetConfigByBindPort(Manager::Key(slow)));  // stored before its start
    EXPECT_EQ(manager_.StatsSnapshot().size(), 3u);
    EXPECT_TRUE(manager_.UnregisterByBindPort(Manager::Key(existing)));
    EXPECT_FALSE(manager_.GetConfigByBindPort(Manager::Key(existing)));
    meanwhileDone = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return meanwhileDone.load(); }));
  meanwhile.join();
  EXPECT_EQ(StartedLines(slow), 0);
  EXPECT_EQ(lookup_.Waiting("slow.test"), 1);

  lookup_.Release("slow.test");
  registration.join();
  EXPECT_TRUE(registered);
  EXPECT_EQ(StartedLines(slow), 1);
  EXPECT_TRUE(Relays(slow, "after the lookup"));
  EXPECT_TRUE(manager_.UnregisterByBindPort(Manager::Key(slow)));
  EXPECT_TRUE(manager_.UnregisterByBindPort(Manager::Key(other)));
}

// An upgrade's hold of the table waits for a start under way (and gives up,
// holding nothing, when it does not end in time); once held, registrations
// and removals are refused with a line and the proxies serve on; released,
// both work again.
TEST_F(ManagerTest, AHeldTableRefusesChangesUntilReleased) {
  const int64_t existing = testing::FreeUdpPort();
  const int64_t slow = testing::FreeUdpPort();
  const int64_t other = testing::FreeUdpPort();
  ASSERT_TRUE(manager_.RegisterProxy(Definition(existing)));
  const ProxyInstance slowDefinition = SlowDefinition(slow);
  std::atomic<bool> registered{false};
  std::thread registration([&] { registered = manager_.RegisterProxy(slowDefinition); });
  struct Finish {
    testing::FakeLookup& lookup;
    std::thread& registration;
    ~Finish() {
      lookup.ReleaseAll();
      if (registration.joinable()) registration.join();
    }
  } finish{lookup_, registration};
  ASSERT_TRUE(testing::Eventually([&] { return lookup_.Waiting("slow.test") == 1; }));
  EXPECT_FALSE(manager_.HoldChanges(net::MonotonicNanos() + 50'000'000));
  EXPECT_FALSE(manager_.ChangesHeld());

  // Held once the start has ended.
  std::atomic<bool> held{false};
  std::thread holder(
      [&] { held = manager_.HoldChanges(net::MonotonicNanos() + 5'000'000'000); });
  lookup_.Release("slow.test");
  registration.join();
  holder.join();
  EXPECT_TRUE(registered);
  ASSERT_TRUE(held);
  EXPECT_FALSE(manager_.RegisterProxy(Definition(other)));
  EXPECT_FALSE(manager_.UnregisterByBindPort(Manager::Key(existing)));
  EXPECT_EQ(CountLog("proxy change refused"), 2);
  EXPECT_FALSE(manager_.GetConfigByBindPort(Manager::Key(other)));
  EXPECT_TRUE(Relays(existing, "while held"));

  manager_.ReleaseChanges();
  EXPECT_TRUE(manager_.RegisterProxy(Definition(other)));
  for (int64_t port : {existing, slow, other}) {
    EXPECT_TRUE(manager_.UnregisterByBindPort(Manager::Key(port)));
  }
}

// A live upgrade's stop: every part's records reach the sink once, as the
// part stops (one heartbeat record per proxy, from its first part, and each
// session once), while nothing is relayed; receiving resumes only when
// asked, also after a sink that failed.
TEST_F(ManagerTest, AStopHandsOnEveryPartOnceAndResumesWhenAsked) {
  const int64_t ports[] = {testing::FreeUdpPort(), testing::FreeUdpPort(),
                           testing::FreeUdpPort()};
  for (size_t i = 0; i < 3; ++i) {
    ProxyInstance d = Definition(ports[i]);
    d.VexloHeartbeatInterval = -1;
    if (i == 1) d.Loops = 3;
    ASSERT_TRUE(manager_.RegisterProxy(d));
  }
  // Two clients on the first proxy, six on the second (over its loops), none
  // on the third.
  std::vector<std::unique_ptr<testing::UdpSocket>> clients;
  std::vector<int64_t> portOf;
  for (size_t c = 0; c < 8; ++c) {
    clients.push_back(
        std::make_unique<testing::UdpSocket>("127.0.0." + std::to_string(2 + c)));
    portOf.push_back(c < 2 ? ports[0] : ports[1]);
    ASSERT_NE(Relay(*clients[c], "hello", static_cast<uint16_t>(portOf[c])), 0);
  }
  ASSERT_TRUE(manager_.HoldChanges(net::MonotonicNanos() + 5'000'000'000));

  std::vector<upgrade::Record> got;
  int calls = 0;
  std::vector<Manager::HandedProxy> handed;
  ASSERT_TRUE(manager_.StopReceiving(net::MonotonicNanos() + 5'000'000'000, &handed,
                                     [&](std::vector<upgrade::Record>& records) {
                                       ++calls;
                                       got.insert(got.end(), records.begin(), records.end());
                                       return true;
                                     }));
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_GE(calls, 1);
  std::vector<int> beats(3, 0);
  std::map<std::pair<uint32_t, uint16_t>, int> sessions;  // (proxy, client port)
  for (const upgrade::Record& r : got) {
    if (const auto* h = std::get_if<upgrade::HeartbeatState>(&r)) {
      ASSERT_LT(h->proxy, 3u);
      ++beats[h->proxy];
    } else if (const auto* s = std::get_if<upgrade::SessionState>(&r)) {
      ++sessions[{s->proxy, s->client.port()}];
    } else {
      ADD_FAILURE() << "a record that is neither a heartbeat nor a session";
    }
  }
  EXPECT_EQ(beats, std::vector<int>({1, 1, 1}));
  ASSERT_EQ(sessions.size(), clients.size());
  for (size_t c = 0; c < clients.size(); ++c) {
    const uint32_t index = portOf[c] == ports[0] ? 0 : 1;
    EXPECT_EQ((sessions[{index, clients[c]->port()}]), 1) << "client " << c;
  }

  // Stopped: what a client sends waits until receiving resumes.
  ASSERT_TRUE(clients[3]->SendTo("waited", "127.0.0.1", static_cast<uint16_t>(ports[1])));
  EXPECT_FALSE(UpstreamReceive(100ms));
  manager_.ResumeReceiving();
  auto up = UpstreamReceive(3s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "waited");

  // A sink that fails ends the stop; the proxies stay stopped until resumed.
  EXPECT_FALSE(manager_.StopReceiving(net::MonotonicNanos() + 5'000'000'000, &handed,
                                      [](std::vector<upgrade::Record>&) { return false; }));
  ASSERT_TRUE(clients[0]->SendTo("later", "127.0.0.1", static_cast<uint16_t>(ports[0])));
  EXPECT_FALSE(UpstreamReceive(100ms));
  manager_.ResumeReceiving();
  up = UpstreamReceive(3s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "later");
  manager_.ReleaseChanges();
  for (int64_t port : ports) EXPECT_TRUE(manager_.UnregisterByBindPort(Manager::Key(port)));
}

// Closing every proxy waits on their loops, not in the registry: while the
// loops are held, definitions are read, counters scraped and other ports
// registered. Afterwards the proxies are closed and stay registered.
TEST_F(ManagerTest, ClosingEveryProxyLeavesTheRegistryOpen) {
  const int64_t first = testing::FreeUdpPort();
  const int64_t second = testing::FreeUdpPort();
  const int64_t later = testing::FreeUdpPort();
  ASSERT_TRUE(manager_.RegisterProxy(Definition(first)));
  ASSERT_TRUE(manager_.RegisterProxy(Definition(second)));
  ASSERT_TRUE(Relays(first, "before"));

  auto stall = std::make_unique<LoopStall>();
  std::atomic<bool> closed{false}, meanwhileDone{false};
  std::thread closer, meanwhile;
  struct Finish {
    std::unique_ptr<LoopStall>& stall;
    std::thread& closer;
    std::thread& meanwhile;
    ~Finish() {
      stall.reset();
      if (meanwhile.joinable()) meanwhile.join();
      if (closer.joinable()) closer.join();
    }
  } finish{stall, closer, meanwhile};
  closer = std::thread([&] {
    manager_.CloseProxies();
    closed = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return CountLog("Closing proxy") >= 1; }));

  // On a thread of its own, so that a registry held by the closing fails
  // the test instead of hanging it.
  meanwhile = std::thread([&] {
    EXPECT_TRUE(manager_.GetConfigByBindPort(Manager::Key(first)));
    EXPECT_EQ(manager_.StatsSnapshot().size(), 2u);
    EXPECT_TRUE(manager_.RegisterProxy(Definition(later)));
    meanwhileDone = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return meanwhileDone.load(); }));
  EXPECT_FALSE(closed);

  stall.reset();
  ASSERT_TRUE(testing::Eventually([&] { return closed.load(); }));
  EXPECT_EQ(CountLog("Closing proxy"), 2);
  EXPECT_TRUE(Relays(later, "registered meanwhile"));
  for (int64_t port : {first, second, later}) {
    EXPECT_TRUE(manager_.UnregisterByBindPort(Manager::Key(port)));
  }
}

}  // namespace
}  // namespace zelvar::proxy
