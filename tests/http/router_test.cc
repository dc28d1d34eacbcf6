// Routing on the raw path: exact literal segments, one-segment parameters
// kept as sent, 404 for paths no pattern takes, 405 for a known path with
// another method and the methods it takes.
#include "http/router.h"

#include <gtest/gtest.h>

namespace zelvar::http {
namespace {

Router ApiLikeRouter() {
  Router router;
  auto answer = [](std::string text) {
    return [text](const Request&) { return Response::Text(200, text); };
  };
  router.Add("GET", "/healthcheck", answer("health"));
  router.Add("POST", "/proxy", answer("new"));
  router.Add("GET", "/proxy/:port", answer("get"), Dispatch::kWorker);
  router.Add("DELETE", "/proxy/:port", answer("delete"), Dispatch::kWorker);
  // Methods listed once however many routes take the path.
  router.Add("GET", "/proxy/list", answer("list"));
  router.Add("PATCH", "/proxy/list", answer("patch"));
  return router;
}

TEST(RouterTest, FindsRoutesOrTellsNotFoundFromMethodNotAllowed) {
  struct Case {
    const char* method;
    const char* path;
    int status;          // 0: a route was found
    const char* answer;  // the found route's text
    const char* port;    // its ":port" value, or with 405 the Allow list
  };
  const Case cases[] = {
      {"GET", "/healthcheck", 0, "health", ""},
      {"POST", "/proxy", 0, "new", ""},
      {"GET", "/proxy/5000", 0, "get", "5000"},
      {"DELETE", "/proxy/5000", 0, "delete", "5000"},
      // The segment is taken as sent: escapes stay, leading zeros stay.
      {"GET", "/proxy/%35000", 0, "get", "%35000"},
      {"GET", "/proxy/05000", 0, "get", "05000"},
      {"GET", "/proxy/a%2Fb", 0, "get", "a%2Fb"},
      // Known paths, other methods.
      {"GET", "/proxy", 405, "", "POST"},
      {"PUT", "/proxy", 405, "", "POST"},
      {"POST", "/proxy/5000", 405, "", "GET, DELETE"},
      {"PUT", "/proxy/5000", 405, "", "GET, DELETE"},
      {"HEAD", "/healthcheck", 405, "", "GET"},
      {"OPTIONS", "/healthcheck", 405, "", "GET"},
      {"get", "/healthcheck", 405, "", "GET"},
      // A literal route and a parameter route that both take the path.
      {"PUT", "/proxy/list", 405, "", "GET, DELETE, PATCH"},
      // Paths that no pattern takes.
      {"GET", "/healthcheck/", 404, "", ""},
      {"GET", "/proxy/", 404, "", ""},
      {"GET", "/proxy/5000/", 404, "", ""},
      {"GET", "/proxy/50/00", 404, "", ""},
      {"GET", "/Healthcheck", 404, "", ""},
      {"GET", "//healthcheck", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "", 404, "", ""},
      {"GET", "healthcheck", 404, "", ""},
      {"OPTIONS", "*", 404, "", ""},
      {"GET", "/%68ealthcheck", 404, "", ""},
  };
  const Router router = ApiLikeRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteMatch match = router.Find(c.method, c.path);
    if (c.status != 0) {
      EXPECT_EQ(match.route, nullptr);
      EXPECT_EQ(match.status, c.status);
      EXPECT_EQ(match.allow, c.port);
      continue;
    }
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.route->handler(Request{}).body, c.answer);
    Request request;
    request.params = match.params;
    EXPECT_EQ(request.Param("port"), c.port);
  }
}

TEST(RouterTest, KeepsTheDispatchOfTheRoute) {
  const Router router = ApiLikeRouter();
  EXPECT_EQ(router.Find("GET", "/healthcheck").route->dispatch, Dispatch::kInline);
  EXPECT_EQ(router.Find("GET", "/proxy/1").route->dispatch, Dispatch::kWorker);
}

}  // namespace
}  // namespace zelvar::http
