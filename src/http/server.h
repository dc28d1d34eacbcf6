// Server: the HTTP/1.1 server of the management API. It routes on the raw
// request target, collects request bodies up to a size cap, runs handlers
// and answers every failure through the one error handler. It writes no log
// line and adds no header beyond Date, Content-Length, Content-Type and
// those a response names (Allow on a 405).
//
// Bodies are bounded in time and in total: one must be complete within the
// body timeout of its head, and all the bodies being read at once hold no
// more than the body budget (the API's server is the process's only one);
// a body that does not fit is answered 503 before it is read, or its
// connection is closed when it has no length and outgrows what is left.
//
// Connections are served by a few event threads; a handler that may wait
// runs on a worker thread while its connection is set aside, so that other
// connections keep being answered meanwhile. A deferred handler hands its
// worker back at once and answers when its work is done.
//
// With a bearer token, every request but those of open routes must present
// it; one that does not is answered 401 before its body is read. With TLS
// files, the server speaks HTTPS only (see tls.h).
//
// No connection is held without progress: one that sends nothing for the
// idle timeout, or has not completed a request head within the head timeout
// of its accept or of its previous answer, is closed. Over the connection
// limit, the connections that have waited longest without sending a request
// line are closed to make room for new ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "http/body_budget.h"
#include "http/connection_guard.h"
#include "http/bearer_token.h"
#include "http/connection_limits.h"
#include "http/router.h"
#include "http/tls.h"
#include "http/worker_pool.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace zelvar::http {

class Server {
 public:
  struct Options {
    unsigned event_threads = 4;
    size_t worker_threads = 4;
    // Open connections over which idle ones are closed; 0: ConnectionLimit()
    // when the server starts.
    unsigned connection_limit = 0;
    size_t max_body_bytes = size_t{1} << 20;  // larger bodies get 413
    // Whole seconds of silence after which a connection is closed.
    std::chrono::seconds idle_timeout = kConnectionTimeout;
    // Time to complete a request head, from accept or the previous answer.
    std::chrono::milliseconds head_timeout = kConnectionTimeout;
    // Time to complete a request body, from the end of its head.
    std::chrono::milliseconds body_timeout = kConnectionTimeout;
    // Bytes of bodies held at once over all connections.
    size_t body_budget_bytes = size_t{16} << 20;
  };

  Server();
  explicit Server(Options options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a route; only before Start.
  void Handle(std::string method, std::string_view pattern, Handler handler,
              Dispatch dispatch = Dispatch::kInline, Access access = Access::kCredentials);
  void Handle(std::string method, std::string_view pattern, DeferredHandler handler);

  // Only before Start. `token`, when set, is what requests to routes that
  // are not open must present; it may be replaced (BearerToken::Set) while
  // the server runs. `tls`, when enabled, makes the server HTTPS only.
  void Secure(std::shared_ptr<const BearerToken> token, TlsFiles tls);

  // Opens the listener on host:port (see ResolveListenAddress) and starts
  // serving in the background. Fails when the address does not resolve,
  // the listener cannot be opened (port in use, not permitted), or TLS is
  // asked for and cannot be set up.
  Status Start(std::string_view host, int64_t port);

  // A live upgrade. Before Start: the listening socket to serve on instead
  // of opening one (the server owns it from then on).
  void Inherit(int listener) { inherited_ = listener; }
  // While serving: stops accepting and gives the listening socket away
  // (still open, with the connections that wait in its queue); -1 when
  // there is none. The connections accepted so far are served to the end.
  int Quiesce();

  // The port listened on (useful after Start with port 0); 0 when stopped.
  uint16_t port() const { return port_; }

  // Waits for the handlers under way on workers (not for deferred replies
  // still to come), then closes every connection (answered or not) and the
  // listener. Not restartable.
  void Stop();

  // Bytes of request bodies held now (for tests).
  size_t body_bytes_held() const { return budget_ ? budget_->held() : 0; }

 private:
  struct Exchange;
  struct Callbacks;  // the HTTP library's entry points
  friend struct Callbacks;
  class Deferrals;   // requests waiting for a deferred reply

  // Advances one request by one call of the library; false closes the
  // connection.
  bool Step(MHD_Connection* connection, const char* method, const char* upload_data,
            size_t* upload_data_size, Exchange* exchange);
  // Runs the route's handler for a request whose body is complete.
  bool RunRoute(MHD_Connection* connection, Exchange* exchange);
  // Hands a deferred route's handler to a worker; the connection is set
  // aside until its reply.
  bool Defer(MHD_Connection* connection, Exchange* exchange);

  Options options_;
  std::shared_ptr<const BearerToken> token_;
  TlsFiles tls_;
  Router router_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<ConnectionGuard> guard_;  // outlives the library's daemon
  std::unique_ptr<BodyBudget> budget_;       // outlives the library's daemon
  std::shared_ptr<Deferrals> deferrals_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  int inherited_ = -1;  // Inherit, until Start
};

}  // namespace zelvar::http
