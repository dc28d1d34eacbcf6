// MetricsHandler: GET /metrics, the counters of every running proxy, the
// process metrics and the build info in the Prometheus text format. It
// takes the Manager's lock only to copy the list of proxies; the counters
// are read and the text is written without any lock. Runs on a worker
// thread, since the copy may wait while a registration holds the lock.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace zelvar::api {

// 200 with the exposition text.
http::Response MetricsHandler(const http::Request& request);

}  // namespace zelvar::api
