// HealthCheckHandler: tells that the API answers; it does not consult the
// Manager.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace zelvar::api {

// 200 with the text "OK".
http::Response HealthCheckHandler(const http::Request& request);

}  // namespace zelvar::api
