/*
 * Gives the same fixed answer to each request, reading no state.
 */
#include "api/healthcheck.h"

namespace zelvar::api {

http::Response HealthCheckHandler(const http::Request& /*request*/) {
  return http::Response::Text(200, "OK");
}

}  // namespace zelvar::api
