/*
 * Picks a decoder by the start of the Content-Type value and turns its Status into an optional
 * HTTP response; an empty optional means the record was filled. The JSON and XML branches return
 * before the query string is looked at. Both form types parse it first, so a malformed query
 * refuses the request even when the body is good.
 */
#include "api/bind.h"

#include <string_view>
#include <vector>

#include "api/form_bind.h"
#include "api/xml_bind.h"
#include "http/url_encoded.h"
#include "json/proxy_instance_decoder.h"

namespace zelvar::api {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a value shorter than the prefix compares unequal rather
  // than being read past its end.
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<http::Response> BadRequest(const Status& status) {
  if (status.ok()) return std::nullopt;
  return http::Response::Error(400, status.message());
}

}  // namespace

std::optional<http::Response> BindProxyInstance(const http::Request& request,
                                                proxy::ProxyInstance* record) {
  const std::string_view type = request.Header("Content-Type");
  // Matching only the start lets parameters follow: "application/json; charset=utf-8" still
  // selects JSON.
  if (StartsWith(type, "application/json")) {
    return BadRequest(json::DecodeProxyInstance(request.body, record));
  }
  if (StartsWith(type, "application/xml")) {
    return BadRequest(BindXml(request.body, record));
  }
  const bool url_encoded = StartsWith(type, "application/x-www-form-urlencoded");
  const bool multipart = StartsWith(type, http::kMultipartFormData);
  if (!url_encoded && !multipart) return http::Response::Error(415, "Unsupported Media Type");

  std::vector<http::FormField> query;
  if (Status s = http::ParseUrlEncoded(request.query, &query); !s.ok()) return BadRequest(s);
  if (url_encoded) {
    // The body's value of a field comes before the query string's.
    std::vector<http::FormField> body;
    if (Status s = http::ParseUrlEncoded(request.body, &body); !s.ok()) return BadRequest(s);
    return BadRequest(BindForm(body, query, record));
  }
  // Multipart: the query string's value of a field comes first.
  if (!request.multipart_error.empty()) return http::Response::Error(400, request.multipart_error);
  return BadRequest(BindForm(query, request.multipart_fields, record));
}

}  // namespace zelvar::api
