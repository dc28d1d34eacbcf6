// The bearer token: which Authorization values present it, and a rotation
// while a server checks requests against it on its own threads.
#include "http/bearer_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/server.h"

namespace zelvar::http {
namespace {

TEST(BearerTokenTest, AcceptsOnlyTheTokenUnderTheBearerScheme) {
  const BearerToken token("s3cr3t-T0ken");
  struct Case {
    const char* authorization;
    bool accepted;
  };
  const Case cases[] = {
      {"Bearer s3cr3t-T0ken", true},
      {"bearer s3cr3t-T0ken", true},  // the scheme name in any letter case
      {"BEARER s3cr3t-T0ken", true},
      {"Bearer   s3cr3t-T0ken  ", true},  // spaces around the credentials
      {"Bearer\ts3cr3t-T0ken", true},
      {"Bearer s3cr3t-t0ken", false},  // the token's case counts
      {"Bearer s3cr3t-T0ke", false},   // a prefix
      {"Bearer s3cr3t-T0ken0", false},
      {"Bearer s3cr3t -T0ken", false},
      {"Bearer ", false},
      {"Bearer", false},
      {"Bearers3cr3t-T0ken", false},
      {"Basic s3cr3t-T0ken", false},
      {"Basic czNjcjN0LVQwa2Vu", false},
      {"Token s3cr3t-T0ken", false},
      {"s3cr3t-T0ken", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token.Accepts(c.authorization), c.accepted) << c.authorization;
  }
}

TEST(BearerTokenTest, ASetTokenReplacesTheOldOne) {
  BearerToken token("old");
  token.Set("new");
  EXPECT_FALSE(token.Accepts("Bearer old"));
  EXPECT_TRUE(token.Accepts("Bearer new"));
}

// Requests on the server's threads while the token changes under them:
// every answer is one of the two that a token gives, and the last token
// set is the one that counts afterwards.
TEST(BearerTokenTest, RotatesWhileTheServerChecksRequests) {
  auto token = std::make_shared<BearerToken>("a");
  Server server;
  server.Secure(token, {});
  server.Handle("GET", "/x", [](const Request&) { return Response::Text(200, "x"); });
  ASSERT_TRUE(server.Start("127.0.0.1", testing::FreeTcpPort()).ok());

  std::atomic<bool> done{false};
  std::thread rotator([&] {
    for (int i = 0; !done.load(); ++i) token->Set(i % 2 == 0 ? "b" : "a");
  });
  std::vector<std::thread> clients;
  std::atomic<int> unexpected{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      auto connection = std::make_unique<testing::HttpConnection>(server.port());
      for (int i = 0; i < 50; ++i) {
        auto r = connection->Roundtrip("GET", "/x", "", {{"Authorization", "Bearer a"}});
        if (!r || (r->status != 200 && r->status != 401)) ++unexpected;
        // A refusal closes the connection.
        if (r && r->status == 401) {
          connection = std::make_unique<testing::HttpConnection>(server.port());
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  rotator.join();
  EXPECT_EQ(unexpected.load(), 0);

  token->Set("c");
  testing::HttpConnection connection(server.port());
  auto r = connection.Roundtrip("GET", "/x", "", {{"Authorization", "Bearer c"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace zelvar::http
