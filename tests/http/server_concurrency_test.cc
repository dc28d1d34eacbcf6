// The server under concurrent use: handlers that wait run on workers, so
// that every other connection, idle keep-alive ones included, keeps being
// answered; many clients at once; stopping while a handler waits; deferred
// replies from other threads.
#include "http/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "support/net.h"

namespace zelvar::http {
namespace {

using testing::HttpConnection;
using namespace std::chrono_literals;

// Holds handlers until it is opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool WaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class ServerConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("GET", "/ping", [](const Request&) { return Response::Text(200, "pong"); });
    server_.Handle("GET", "/quick/:n", [](const Request& r) {
      return Response::Text(200, std::string(r.Param("n")));
    }, Dispatch::kWorker);
    server_.Handle("GET", "/block", [this](const Request&) {
      gate_.Pass();
      return Response::Text(200, "released");
    }, Dispatch::kWorker);
    ASSERT_TRUE(server_.Start("127.0.0.1", testing::FreeTcpPort()).ok());
  }
  void TearDown() override { gate_.Open(); }

  Gate gate_;
  Server server_{Server::Options{4, 2, 1024, 1 << 20}};
};

TEST_F(ServerConcurrencyTest, WaitingHandlersStopNoOtherConnection) {
  const uint16_t port = server_.port();
  // Idle keep-alive connections, each already served once, so they are
  // spread over every event thread.
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port));
    auto r = idle.back()->Roundtrip("GET", "/ping");
    ASSERT_TRUE(r && r->status == 200) << i;
  }

  HttpConnection first(port);
  ASSERT_TRUE(first.Send("GET", "/block"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  for (size_t i = 0; i < idle.size(); ++i) {
    auto r = idle[i]->Roundtrip("GET", "/ping");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "pong");
  }
  auto quick = idle[0]->Roundtrip("GET", "/quick/7");  // the second worker is free
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "7");

  // Both workers waiting: handlers that wait queue up, the rest is answered.
  HttpConnection second(port);
  ASSERT_TRUE(second.Send("GET", "/block"));
  ASSERT_TRUE(gate_.WaitEntered(2));
  HttpConnection queued(port);
  ASSERT_TRUE(queued.Send("GET", "/quick/8"));
  for (size_t i = 0; i < idle.size(); ++i) {
    auto r = idle[i]->Roundtrip("GET", "/ping");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "pong");
  }

  gate_.Open();
  for (HttpConnection* c : {&first, &second}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
  auto r = queued.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "8");
}

TEST_F(ServerConcurrencyTest, ManyClientsAtOnce) {
  gate_.Open();
  const uint16_t port = server_.port();
  constexpr int kClients = 8;
  constexpr int kRequests = 100;
  std::vector<int> failures(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection connection(port);
      for (int i = 0; i < kRequests; ++i) {
        std::string n = std::to_string(c * kRequests + i);
        const bool worker = i % 2 == 0;
        auto r = connection.Roundtrip("GET", worker ? "/quick/" + n : "/ping");
        if (!r || r->status != 200 || r->body != (worker ? n : "pong")) ++failures[c];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], 0) << "client " << c;
}

TEST_F(ServerConcurrencyTest, ClientGoneWhileItsHandlerWaits) {
  {
    HttpConnection c(server_.port());
    ASSERT_TRUE(c.Send("GET", "/block"));
    ASSERT_TRUE(gate_.WaitEntered(1));
  }  // closed while set aside
  gate_.Open();
  HttpConnection next(server_.port());
  auto r = next.Roundtrip("GET", "/block");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

TEST_F(ServerConcurrencyTest, StopWaitsForHandlersThenClosesEverything) {
  HttpConnection waiting(server_.port());
  HttpConnection idle(server_.port());
  ASSERT_TRUE(idle.Roundtrip("GET", "/ping"));
  ASSERT_TRUE(waiting.Send("GET", "/block"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  std::thread stopper([this] { server_.Stop(); });
  gate_.Open();
  stopper.join();
  EXPECT_EQ(server_.port(), 0);
  EXPECT_TRUE(waiting.ClosedByPeer(5s));
  EXPECT_TRUE(idle.ClosedByPeer(5s));
}

// Deferred routes: the worker is handed back at once, so requests set
// aside for their replies hold up no other request, not even on a server
// with a single worker; each reply, from any thread, answers its own
// request; a reply dropped unanswered gives 500, and Stop does not wait for
// the replies still to come.
class DeferredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("POST", "/later/:n", [this](const Request& r, Reply reply) {
      std::lock_guard<std::mutex> lock(mu_);
      replies_.emplace_back(std::string(r.Param("n")) + ":" + r.body, std::move(reply));
      cv_.notify_all();
    });
    server_.Handle("GET", "/never", [](const Request&, Reply) {});
    server_.Handle("GET", "/now", [](const Request&, Reply reply) {
      reply(Response::Text(200, "now"));
    });
    server_.Handle("GET", "/throws", [](const Request&, Reply) { throw std::runtime_error("x"); });
    server_.Handle("GET", "/work", [](const Request&) { return Response::Text(200, "worked"); },
                   Dispatch::kWorker);
    ASSERT_TRUE(server_.Start("127.0.0.1", testing::FreeTcpPort()).ok());
  }

  bool WaitReplies(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return replies_.size() >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Reply>> replies_;
  Server server_{Server::Options{2, 1, 64, 1 << 20}};  // one worker
};

TEST_F(DeferredTest, WaitingRepliesHoldNoWorkerAndAnswerTheirOwnRequests) {
  constexpr int kWaiting = 4;
  std::vector<std::unique_ptr<HttpConnection>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<HttpConnection>(server_.port()));
    ASSERT_TRUE(waiting.back()->Send("POST", "/later/" + std::to_string(i), "body"));
  }
  ASSERT_TRUE(WaitReplies(kWaiting));
  HttpConnection other(server_.port());
  for (const char* target : {"/work", "/now"}) {
    auto r = other.Roundtrip("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
  }
  // Answered from other threads, in the reverse order.
  std::vector<std::thread> answering;
  for (int i = kWaiting - 1; i >= 0; --i) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& [what, reply] = replies_[static_cast<size_t>(i)];
    answering.emplace_back([what = what, reply = reply] {
      reply(Response::Text(201, what));
      reply(Response::Text(500, "a second reply is ignored"));
    });
  }
  for (std::thread& t : answering) t.join();
  for (int i = 0; i < kWaiting; ++i) {
    auto r = waiting[static_cast<size_t>(i)]->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, std::to_string(i) + ":body");
  }
}

TEST_F(DeferredTest, RepliesThatNeverComeAreAnsweredAnyway) {
  HttpConnection c(server_.port());
  for (auto [target, status] : {std::pair{"/never", 500}, std::pair{"/throws", 500}}) {
    auto r = c.Roundtrip("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
  }
  HttpConnection waiting(server_.port());
  ASSERT_TRUE(waiting.Send("POST", "/later/1", ""));
  ASSERT_TRUE(WaitReplies(1));
  server_.Stop();  // does not wait for the reply
  EXPECT_TRUE(waiting.ClosedByPeer(5s));
  // A reply after the stop finds nobody to answer.
  std::lock_guard<std::mutex> lock(mu_);
  replies_[0].second(Response::Text(200, "too late"));
}

}  // namespace
}  // namespace zelvar::http
