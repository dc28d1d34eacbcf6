#include "proxy/manager.h"

#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    manager_.Configure(true, logger_, "127.0.0.1", 4096, 1000, 30000);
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

TEST_F(ManagerTest, FailedBuildStaysStoredAndBlocksThePort) {
  int64_t port = testing::FreeUdpPort();
  ProxyInstance def = Definition(port);
  def.CrcMagic = "";
  EXPECT_FALSE(manager_.RegisterProxy(def));
  auto failed = WaitForLog("Initial Proxy Failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Keys(), (std::vector<std::string>{"level", "ts", "msg", "bindPort"}));
  EXPECT_TRUE(WaitForLog("Initial encrypter error"));
  EXPECT_TRUE(manager_.GetConfigByBindPort(std::to_string(port)));
  EXPECT_FALSE(manager_.UnregisterByBindPort(std::to_string(port)));
  EXPECT_FALSE(manager_.RegisterProxy(Definition(port)));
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

}  // namespace
}  // namespace zelvar::proxy
