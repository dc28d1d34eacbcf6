// Probes for orchestrators. LiveHandler: whether every event loop of the
// relay completes its rounds (an idle loop does). ReadyHandler: whether the
// definitions read at start-up (or at the last reload) all listen and the
// process is not draining.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace zelvar::api {

// 200 "OK"; 503 naming the first loop whose round has run for longer than
// two seconds. Never waits: it may run on the server's event thread.
http::Response LiveHandler(const http::Request& request);

// 200 "OK"; 503 with the reason ("starting", "draining", or "not
// listening: " and the bind ports). Takes the Manager's lock.
http::Response ReadyHandler(const http::Request& request);

}  // namespace zelvar::api
