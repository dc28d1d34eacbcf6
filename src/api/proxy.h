// The handlers that add, read and remove proxies through the Manager. The
// ":port" path parameter is handed to the Manager as the key text, as sent.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace zelvar::api {

// POST /proxy: binds the body, requires bindPort, upstreamPort,
// upstreamAddress and name (422 with the first one missing), registers the
// proxy and answers 201 with the record as bound, or 409 when the Manager
// refuses it.
http::Response NewProxyHandler(const http::Request& request);

// GET /proxy/:port: the Manager's stored definition (defaults filled in),
// or 404.
http::Response GetProxyByBindPortHandler(const http::Request& request);

// DELETE /proxy/:port: stops and removes the running proxy ("OK"), or 404.
http::Response UnregisterProxyByPortHandler(const http::Request& request);

}  // namespace zelvar::api
