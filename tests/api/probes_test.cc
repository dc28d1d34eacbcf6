// The probes in this process: /live fails (and /metrics counts a stuck
// loop) while a loop of the relay is held busy in a round and recovers when
// it is let go, an idle loop counts as
// live; /ready follows start-up, the listening state of the start-up
// definitions and a drain; other methods get 405.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "api/api.h"
#include "http/http_client.h"
#include "log/sink.h"
#include "proxy/loop_pool.h"
#include "proxy/manager.h"
#include "proxy/service_state.h"
#include "support/eventually.h"
#include "support/net.h"

namespace zelvar::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpResponse;

class ProbesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sink = std::make_shared<log::MemorySink>();
    log::Logger logger = log::Logger::New(log::Level::kError, sink);
    proxy::GetManager().Configure(false, logger, "127.0.0.1", 4096, 1000, 30000);
    port_ = testing::FreeTcpPort();
    api_ = GetAPI("127.0.0.1", port_, false, logger).release();
    api_->Start();
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  static std::optional<HttpResponse> Call(const std::string& method, const std::string& target) {
    HttpConnection c(port_);
    if (!c.connected()) return std::nullopt;
    return c.Roundtrip(method, target);
  }
  static bool Answers(const std::string& target, int status, const std::string& body) {
    auto r = Call("GET", target);
    return r && r->status == status && r->body == body;
  }

  static inline uint16_t port_ = 0;
  static inline API* api_ = nullptr;
};

TEST_F(ProbesTest, LiveAndTheStuckGaugeFollowALoopHeldBusy) {
  proxy::LoopPool& pool = proxy::DefaultLoopPool();
  // Idle loops wait in epoll for as long as nothing happens: still live.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(Answers("/live", 200, "OK"));

  const size_t held = pool.size() - 1;
  std::atomic<bool> release{false};
  pool.loop(held).Post([&release] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  std::optional<HttpResponse> stuck;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        stuck = Call("GET", "/live");
        return stuck && stuck->status == 503;
      },
      10s));
  // The scrape counts it too.
  auto scrape = Call("GET", "/metrics");
  release = true;
  pool.loop(held).RunAndWait([] {});  // the held task is over before `release` goes
  ASSERT_TRUE(scrape);
  EXPECT_NE(scrape->body.find("\nzelvar_loops_stuck 1\n"), std::string::npos) << scrape->body;
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->body.rfind("event loop " + std::to_string(held) + " stuck in a round for ", 0),
            0u)
      << stuck->body;
  EXPECT_TRUE(testing::Eventually([] { return Answers("/live", 200, "OK"); }, 10s));
  scrape = Call("GET", "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_NE(scrape->body.find("\nzelvar_loops_stuck 0\n"), std::string::npos) << scrape->body;
}

TEST_F(ProbesTest, ReadyFollowsStartUpListeningAndDrain) {
  EXPECT_TRUE(Answers("/ready", 503, "starting"));
  proxy::GetServiceState().SetDefinitions({});
  EXPECT_TRUE(Answers("/ready", 200, "OK"));

  const uint16_t port = testing::FreeUdpPort();
  proxy::ProxyInstance d;
  d.BindPort = port;
  d.UpstreamAddress = "127.0.0.1";
  d.UpstreamPort = 9;
  d.Name = "ready";
  d.AesKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
  d.AesIV = "ZmVkY2JhOTg3NjU0MzIxMA==";
  d.CrcMagic = "EjRWeA==";
  proxy::GetServiceState().SetDefinitions({port});
  EXPECT_TRUE(Answers("/ready", 503, "not listening: " + std::to_string(port)));
  ASSERT_TRUE(proxy::GetManager().RegisterProxy(d));
  EXPECT_TRUE(Answers("/ready", 200, "OK"));
  // A definition whose port another socket holds never listens.
  testing::UdpSocket taken("127.0.0.1", 0);
  proxy::GetServiceState().SetDefinitions({port, taken.port()});
  d.BindPort = taken.port();
  ASSERT_TRUE(proxy::GetManager().RegisterProxy(d));
  EXPECT_TRUE(Answers("/ready", 503, "not listening: " + std::to_string(taken.port())));

  proxy::GetServiceState().SetDefinitions({port});
  EXPECT_TRUE(Answers("/ready", 200, "OK"));
  proxy::GetServiceState().StartDrain();
  EXPECT_TRUE(Answers("/ready", 503, "draining"));
  EXPECT_TRUE(Answers("/live", 200, "OK")) << "a drain is no failure";
  proxy::GetManager().CloseProxies();
}

TEST_F(ProbesTest, OtherMethodsGet405) {
  for (const char* target : {"/live", "/ready"}) {
    for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
      auto r = Call(method, target);
      ASSERT_TRUE(r) << method << " " << target;
      EXPECT_EQ(r->status, 405) << method << " " << target;
      EXPECT_EQ(r->headers["allow"], "GET") << method << " " << target;
    }
  }
  EXPECT_EQ(Call("GET", "/live/")->status, 404);
}

}  // namespace
}  // namespace zelvar::api
