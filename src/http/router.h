// Router: finds the route for a method and a raw path. Patterns are split
// on '/'; a segment ":name" takes any one non-empty segment of the path (as
// sent, percent-escapes kept), every other segment must match exactly. A
// path that no pattern matches gives 404 "Not Found"; a path that a pattern
// matches, but not for the request's method, gives 405 "Method Not Allowed"
// with the methods the path takes, for the Allow header.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace zelvar::http {

using Handler = std::function<Response(const Request&)>;
// A handler that answers later through its Reply, from any thread. The
// request stays valid until the reply is given, not after.
using DeferredHandler = std::function<void(const Request&, Reply)>;

// Where a handler runs. kInline: on the server's event thread, for handlers
// that never wait. kWorker: on a worker thread while the connection is set
// aside, for handlers that may wait (on a lock, on name resolution), so that
// other connections are served meanwhile. kDeferred: a DeferredHandler,
// called on a worker thread that it hands back at once; the connection stays
// set aside until the reply, so that a long wait holds no thread.
enum class Dispatch { kInline, kWorker, kDeferred };

// Whether a route needs the server's credentials (a bearer token, when the
// server has one). kOpen: answered without, for probes and scrapes.
enum class Access { kCredentials, kOpen };

struct Route {
  std::string method;
  std::vector<std::string> segments;
  Handler handler;            // kInline and kWorker
  DeferredHandler deferred;   // kDeferred
  Dispatch dispatch = Dispatch::kInline;
  Access access = Access::kCredentials;
};

struct RouteMatch {
  const Route* route = nullptr;  // null: see status
  int status = 0;                // 404 or 405 when no route
  std::vector<std::pair<std::string, std::string>> params;
  // With 405: the methods of the routes that take the path, in the order
  // they were added, e.g. "GET, DELETE".
  std::string allow;
};

class Router {
 public:
  // Routes are tried in the order they were added.
  void Add(std::string method, std::string_view pattern, Handler handler,
           Dispatch dispatch = Dispatch::kInline, Access access = Access::kCredentials);
  // A deferred route.
  void Add(std::string method, std::string_view pattern, DeferredHandler handler);
  RouteMatch Find(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace zelvar::http
