// The HTTP server over real loopback connections: raw-target routing, the
// error handler, body collection and its cap, multipart parsing, keep-alive
// connections and socket options, and listener failures.
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "support/net.h"

namespace zelvar::http {
namespace {

using testing::HttpConnection;
using testing::HttpResponse;
using namespace std::chrono_literals;

// Answers with what the request carried, one item per line.
Response Echo(const Request& r) {
  std::string out = r.method + "\n" + r.path + "\n" + r.query + "\n" + std::string(r.Param("p")) +
                    "\n" + r.body;
  return Response::Text(200, out);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("GET", "/echo/:p", &Echo);
    server_.Handle("POST", "/echo/:p", &Echo, Dispatch::kWorker);
    server_.Handle("POST", "/form", [](const Request& r) {
      std::string out = r.multipart_error.empty() ? "" : "error: " + r.multipart_error + "\n";
      for (const FormField& f : r.multipart_fields) out += f.name + "=" + f.value + "\n";
      return Response::Text(200, out);
    });
    server_.Handle("GET", "/json", [](const Request&) {
      return Response::Json(201, "{\"a\":1}");
    });
    server_.Handle("GET", "/fail", [](const Request&) { return Response::Error(409, "taken"); });
    server_.Handle("GET", "/throw", [](const Request&) -> Response {
      throw std::runtime_error("boom");
    });
    server_.Handle("GET", "/throw-worker", [](const Request&) -> Response {
      throw std::runtime_error("boom");
    }, Dispatch::kWorker);
    ASSERT_TRUE(server_.Start("127.0.0.1", testing::FreeTcpPort()).ok());
    port_ = server_.port();
    ASSERT_NE(port_, 0);
  }

  std::optional<HttpResponse> Get(const std::string& method, const std::string& target,
                                  const std::string& body = "",
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpConnection c(port_);
    return c.Roundtrip(method, target, body, headers);
  }

  Server server_{Server::Options{2, 2, 256, 1024}};  // 1 KiB body cap
  uint16_t port_ = 0;
};

TEST_F(ServerTest, HandsTheRawTargetToRoutesAndHandlers) {
  auto r = Get("GET", "/echo/%35%2F0?x=%20&y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET\n/echo/%35%2F0\nx=%20&y\n%35%2F0\n");
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");

  r = Get("POST", "/echo/a?q", "body bytes");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST\n/echo/a\nq\na\nbody bytes");
}

TEST_F(ServerTest, AnswersFailuresThroughTheErrorHandler) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;   // for methods other than HEAD
    const char* allow;  // the Allow header, "" for none
  };
  const Case cases[] = {
      {"GET", "/nowhere", 404, "Not Found", ""},
      {"GET", "/echo/", 404, "Not Found", ""},
      {"GET", "/echo/a/", 404, "Not Found", ""},
      {"PUT", "/echo/a", 405, "Method Not Allowed", "GET, POST"},
      {"HEAD", "/echo/a", 405, "", "GET, POST"},
      {"HEAD", "/nowhere", 404, "", ""},
      {"GET", "/fail", 409, "taken", ""},
      {"GET", "/throw", 500, "Internal Server Error", ""},
      {"GET", "/throw-worker", 500, "Internal Server Error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Get(c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto allow = r->headers.find("allow");
    EXPECT_EQ(allow == r->headers.end() ? "" : allow->second, c.allow);
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(r->headers.count("content-type"), 0u);
      EXPECT_EQ(r->headers["content-length"], "0");
    } else {
      EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  auto json = Get("GET", "/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 201);
  EXPECT_EQ(json->body, "{\"a\":1}");
  EXPECT_EQ(json->headers["content-type"], "application/json; charset=utf-8");
}

TEST_F(ServerTest, AddsNoHeadersOfItsOwnBeyondFraming) {
  auto r = Get("GET", "/echo/a");
  ASSERT_TRUE(r);
  for (const auto& [name, value] : r->headers) {
    EXPECT_TRUE(name == "date" || name == "content-length" || name == "content-type" ||
                name == "connection")
        << name << ": " << value;
  }
}

TEST_F(ServerTest, KeepsConnectionsOpenAcrossRequestsAndErrors) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.connected());
  const char* targets[] = {"/echo/1", "/nowhere", "/fail", "/echo/2"};
  for (const char* target : targets) {
    auto r = c.Roundtrip("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_NE(r->headers["connection"], "close") << target;
  }
  auto r = c.Roundtrip("PUT", "/echo/3", "some body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  r = c.Roundtrip("GET", "/echo/4");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET\n/echo/4\n\n4\n");
}

TEST_F(ServerTest, RefusesBodiesAboveTheCap) {
  const std::string at_cap(1024, 'x');
  auto r = Get("POST", "/echo/a", at_cap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), std::string("POST\n/echo/a\n\na\n").size() + 1024);

  // Announced by Content-Length: refused before the body is sent, so a
  // client that waits for "100 Continue" never sends it.
  HttpConnection announced(port_);
  ASSERT_TRUE(announced.SendRaw(
      "POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\nExpect: 100-continue\r\n\r\n"));
  r = announced.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Request Entity Too Large");
  EXPECT_TRUE(announced.ClosedByPeer(5s));

  HttpConnection huge(port_);
  ASSERT_TRUE(huge.SendRaw(
      "POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"));
  r = huge.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  // Chunked: read past the cap, dropped, then refused.
  HttpConnection chunked(port_);
  std::string request = "POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) request += "200\r\n" + std::string(512, 'y') + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(chunked.SendRaw(request));
  r = chunked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Request Entity Too Large");
}

TEST_F(ServerTest, CollectsChunkedBodiesWithinTheCap) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.SendRaw("POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST\n/echo/a\n\na\nabcdefg");
}

TEST_F(ServerTest, ParsesMultipartBodies) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"Name\"\r\n\r\nfirst\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile content\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"Name\"\r\n\r\nsecond\r\n"
      "--XyZ--\r\n";
  auto r = Get("POST", "/form", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Name=first\nempty=\nName=second\n");

  // A long value reaches the parser's callback in pieces; it is joined.
  const std::string long_value(900, 'v');
  r = Get("POST", "/form",
          "--bb\r\nContent-Disposition: form-data; name=\"Long\"\r\n\r\n" + long_value +
              "\r\n--bb--\r\n",
          {{"Content-Type", "multipart/form-data; boundary=bb"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Long=" + long_value + "\n");

  for (const char* type : {"multipart/form-data", "multipart/form-data; boundary=b"}) {
    r = Get("POST", "/form", "--b\r\n", {{"Content-Type", type}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "error: multipart: no usable boundary in the Content-Type header\n");
  }

  r = Get("POST", "/form",
          "--bb\r\nContent-Disposition: form-data; name=\"Name\"\r\n\r\ncut off",
          {{"Content-Type", "multipart/form-data; boundary=bb"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("error: multipart: malformed body\n", 0), 0u) << r->body;

  // Other content types are not parsed as forms.
  r = Get("POST", "/form", "Name=x", {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
}

// Requests that end early must free what the server holds for them; the
// leak checker of the sanitizer build watches this test.
TEST_F(ServerTest, SurvivesRequestsThatEndEarly) {
  {
    HttpConnection c(port_);
    ASSERT_TRUE(c.SendRaw("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  }
  {
    HttpConnection c(port_);
    ASSERT_TRUE(c.SendRaw("GET /echo/a HTTP/1.1\r\nHost: x\r\n"));
  }
  {
    HttpConnection c(port_);
    std::string request =
        "GET /echo/a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n";
    c.SendRaw(request);
    auto r = c.Read(5s);
    if (r) {
      EXPECT_GE(r->status, 400);
    }
  }
  {
    HttpConnection c(port_);
    ASSERT_TRUE(c.SendRaw("garbage\r\n\r\n"));
    c.ClosedByPeer(2s);
  }
  auto r = Get("GET", "/echo/still");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The accepted socket of this process whose local port is `port` and
// whose peer port is `peer_port`, or -1.
int AcceptedSocket(uint16_t port, uint16_t peer_port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (ntohs(peer.sin_port) == peer_port) return fd;
  }
  return -1;
}

TEST_F(ServerTest, SwitchesTcpKeepAliveOnForAcceptedConnections) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.Roundtrip("GET", "/echo/a"));
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  int fd = AcceptedSocket(port_, ntohs(mine.sin_port));
  ASSERT_GE(fd, 0);
  int on = 0, idle = 0, interval = 0;
  len = sizeof on;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  len = sizeof idle;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  len = sizeof interval;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 180);
  EXPECT_EQ(interval, 180);
}

// A server with one route and the given limits, started on loopback.
std::unique_ptr<Server> LimitedServer(unsigned connection_limit, std::chrono::seconds idle_timeout,
                                      std::chrono::milliseconds head_timeout,
                                      unsigned event_threads = 2) {
  Server::Options options;
  options.event_threads = event_threads;
  options.worker_threads = 1;
  options.connection_limit = connection_limit;
  options.idle_timeout = idle_timeout;
  options.head_timeout = head_timeout;
  auto server = std::make_unique<Server>(options);
  server->Handle("GET", "/x", [](const Request&) { return Response::Text(200, "x"); });
  EXPECT_TRUE(server->Start("127.0.0.1", testing::FreeTcpPort()).ok());
  return server;
}

TEST(ServerTimeoutTest, SilentConnectionsAreClosedKeepAliveOnesIncluded) {
  auto server = LimitedServer(64, 1s, 1h);
  HttpConnection silent(server->port());
  HttpConnection kept(server->port());
  ASSERT_TRUE(kept.Roundtrip("GET", "/x"));
  EXPECT_TRUE(silent.ClosedByPeer(10s));
  EXPECT_TRUE(kept.ClosedByPeer(10s));
}

TEST(ServerTimeoutTest, RequestHeadsMustCompleteInTime) {
  // The idle timeout is far away: only the head deadline can close these.
  auto server = LimitedServer(64, 1h, 1s);
  // A byte every 50 ms is never silent, but its head never completes.
  HttpConnection dribbler(server->port());
  const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    closed = !dribbler.SendRaw(head.substr(i, 1)) || dribbler.ClosedByPeer(50ms);
  }
  EXPECT_TRUE(closed);

  // After an answer the next head gets a deadline of its own.
  HttpConnection kept(server->port());
  ASSERT_TRUE(kept.Roundtrip("GET", "/x"));
  EXPECT_TRUE(kept.ClosedByPeer(10s));

  // Requests that come in time keep a connection open past the deadline.
  HttpConnection busy(server->port());
  for (int i = 0; i < 8; ++i) {
    auto r = busy.Roundtrip("GET", "/x");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(100ms);
  }
}

TEST(ServerTimeoutTest, OverTheLimitTheLongestIdleConnectionMakesRoom) {
  // One event thread sees every connection's steps in the order they are sent.
  auto server = LimitedServer(4, 1h, 1h, 1);
  // Each connection waits for its next request from its answer on, in this
  // order.
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(server->port()));
    ASSERT_TRUE(conns.back()->Roundtrip("GET", "/x")) << i;
  }
  // The oldest has begun its next request: it is not idle, so the second
  // oldest is closed for the newcomer.
  ASSERT_TRUE(conns[0]->SendRaw("GET /x HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(conns[3]->Roundtrip("GET", "/x"));  // the server has read conns[0] by now
  HttpConnection newcomer(server->port());
  auto r = newcomer.Roundtrip("GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(conns[1]->ClosedByPeer(10s));
  EXPECT_FALSE(conns[2]->ClosedByPeer(100ms));
  ASSERT_TRUE(conns[0]->SendRaw("\r\n"));
  r = conns[0]->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

// Bodies are bounded in time, from the end of their head, and in total
// over all connections.
class ServerBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::Options options;
    options.event_threads = 2;
    options.worker_threads = 1;
    options.max_body_bytes = 1024;
    options.body_budget_bytes = 2048;
    options.idle_timeout = std::chrono::hours(1);
    options.head_timeout = std::chrono::hours(1);
    options.body_timeout = 1s;
    server_ = std::make_unique<Server>(options);
    server_->Handle("POST", "/b", [](const Request& r) {
      return Response::Text(200, std::to_string(r.body.size()));
    });
    ASSERT_TRUE(server_->Start("127.0.0.1", testing::FreeTcpPort()).ok());
  }

  // Sends a head announcing `length` bytes and the first `sent` of them.
  std::unique_ptr<HttpConnection> Begin(size_t length, size_t sent) {
    auto c = std::make_unique<HttpConnection>(server_->port());
    EXPECT_TRUE(c->SendRaw("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(length) + "\r\n\r\n" + std::string(sent, 'b')));
    return c;
  }

  bool HeldBecomes(size_t bytes) {
    for (int i = 0; i < 1000; ++i) {
      if (server_->body_bytes_held() == bytes) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerBodyTest, ABodyThatDoesNotCompleteInTimeIsCutOff) {
  // A byte every 50 ms is never silent, but 200 of them take 10 s.
  auto dribbler = Begin(200, 0);
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = !dribbler->SendRaw("b") || dribbler->ClosedByPeer(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(HeldBecomes(0));
  // One that completes in time is answered.
  auto quick = Begin(100, 100);
  auto r = quick->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "100");
}

TEST_F(ServerBodyTest, OnceTheBudgetIsHeldNewBodiesAreRefused) {
  // Two bodies under way hold the whole budget from their heads on.
  auto first = Begin(1024, 10);
  auto second = Begin(1024, 0);
  ASSERT_TRUE(HeldBecomes(2048));

  auto refused = Begin(1, 0);
  auto r = refused->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Service Unavailable");
  // A body without a length takes its pieces as they come: closed.
  HttpConnection chunked(server_->port());
  ASSERT_TRUE(chunked.SendRaw(
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"));
  EXPECT_TRUE(chunked.ClosedByPeer(5s));
  // A request that no route takes keeps no body and needs no share.
  HttpConnection unrouted(server_->port());
  r = unrouted.Roundtrip("POST", "/elsewhere", "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // A finished body gives its share back.
  ASSERT_TRUE(first->SendRaw(std::string(1014, 'b')));
  r = first->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1024");
  ASSERT_TRUE(HeldBecomes(1024));
  auto next = Begin(1000, 1000);
  r = next->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1000");
  second.reset();  // a client that leaves gives it back too
  EXPECT_TRUE(HeldBecomes(0));
}

TEST(ServerListenTest, ListensOnTheGivenAddressOnly) {
  Server server;
  server.Handle("GET", "/x", [](const Request&) { return Response::Text(200, "x"); });
  ASSERT_TRUE(server.Start("127.0.0.2", testing::FreeTcpPort()).ok());
  EXPECT_FALSE(HttpConnection(server.port(), "127.0.0.1").connected());
  HttpConnection c(server.port(), "127.0.0.2");
  ASSERT_TRUE(c.connected());
  auto r = c.Roundtrip("GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

TEST(ServerListenTest, ListensOnIpv6Literals) {
  Server server;
  server.Handle("GET", "/x", [](const Request&) { return Response::Text(200, "x"); });
  Status started = server.Start("[::1]", testing::FreeTcpPort());
  if (!started.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << started.message();
  HttpConnection c(server.port(), "::1");
  ASSERT_TRUE(c.connected());
  auto r = c.Roundtrip("GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

TEST(ServerListenTest, FailsWhenThePortIsTaken) {
  Server first;
  ASSERT_TRUE(first.Start("127.0.0.1", testing::FreeTcpPort()).ok());
  Server second;
  EXPECT_FALSE(second.Start("127.0.0.1", first.port()).ok());
  EXPECT_EQ(second.port(), 0);
  second.Stop();  // harmless when not started
}

}  // namespace
}  // namespace zelvar::http
