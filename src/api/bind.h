// Request-body binding: decodes the body of a request into a ProxyInstance
// with the decoder that the Content-Type header selects (by case-sensitive
// prefix): JSON, XML, URL-encoded form or multipart form (the last two with
// the query string's fields as well).
#pragma once

#include <optional>

#include "http/request.h"
#include "http/response.h"
#include "proxy/proxy_instance.h"

namespace zelvar::api {

// Nothing on success; otherwise the HTTP error to answer: 400 with the
// decoder's message, or 415 "Unsupported Media Type".
std::optional<http::Response> BindProxyInstance(const http::Request& request,
                                                proxy::ProxyInstance* record);

}  // namespace zelvar::api
