/*
 * Turns two checks into plain-text answers: 200 when a check finds nothing to report, otherwise
 * 503 with the reason as the body. Both ignore the request and keep no state here.
 */
#include "api/probes.h"

#include <string>

#include "net/clock.h"
#include "proxy/loop_health.h"
#include "proxy/loop_pool.h"
#include "proxy/service_state.h"

namespace zelvar::api {

http::Response LiveHandler(const http::Request& /*request*/) {
  const std::optional<proxy::StuckLoop> stuck =
      proxy::FindStuckLoop(proxy::DefaultLoopPool(), net::MonotonicNanos());
  if (!stuck) return http::Response::Text(200, "OK");
  // Integer division drops the part below a millisecond: 2345678901 ns is shown as 2345 ms.
  return http::Response::Text(503, "event loop " + std::to_string(stuck->index) +
                                       " stuck in a round for " +
                                       std::to_string(stuck->roundNs / 1000000) + " ms");
}

http::Response ReadyHandler(const http::Request& /*request*/) {
  const std::string reason = proxy::NotReadyReason();
  if (reason.empty()) return http::Response::Text(200, "OK");
  return http::Response::Text(503, reason);
}

}  // namespace zelvar::api
