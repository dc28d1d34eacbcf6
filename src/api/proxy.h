// The handlers that add, read and remove proxies through the Manager. The
// ":port" path parameter is handed to the Manager as the key text, as sent.
#pragma once

#include "http/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace zelvar::api {

// POST /proxy: binds the body, requires bindPort, upstreamPort,
// upstreamAddress and name (422 with the first one missing), ports within
// 0 to 65535 and valid optional limits (422 naming the field), registers the
// proxy and answers 201 with the record as bound once it has started, or
// 409 when the Manager refuses it. Deferred: the start's name lookups hold
// no API thread.
void NewProxyHandler(const http::Request& request, http::Reply reply);

// GET /proxy (only with credentials): the running proxies, sorted by bind
// port, as a JSON array of objects with bindPort, name, upstreamAddress,
// upstreamPort, loops (when the definition sets it) and sessions; no key
// material.
http::Response ListProxiesHandler(const http::Request& request);

// GET /proxy/:port: the Manager's stored definition (defaults filled in),
// or 404.
http::Response GetProxyByBindPortHandler(const http::Request& request);

// DELETE /proxy/:port: stops and removes the running proxy ("OK"), or 404.
// Deferred: a removal that waits for the port's start holds no API thread.
void UnregisterProxyByPortHandler(const http::Request& request, http::Reply reply);

}  // namespace zelvar::api
