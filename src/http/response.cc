/*
 * Error only flags the response and keeps its message in the body; Finish, which knows the request
 * method, later has ErrorReply build what is sent.
 */
#include "http/response.h"

#include <utility>

namespace zelvar::http {

Response Response::Text(int status, std::string text) {
  return Response{status, std::string(kTextContentType), std::move(text), false, {}};
}

Response Response::Json(int status, std::string json) {
  return Response{status, std::string(kJsonContentType), std::move(json), false, {}};
}

Response Response::Error(int status, std::string message) {
  return Response{status, std::string(), std::move(message), true, {}};
}

Response ErrorReply(std::string_view method, int status, std::string_view message,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Response reply = method == "HEAD" ? Response{status, std::string(), std::string(), false, {}}
                                    : Response::Text(status, std::string(message));
  reply.headers = std::move(headers);
  return reply;
}

Response Finish(std::string_view method, Response response) {
  // Other responses pass through unchanged, even for HEAD, with their body still set.
  if (!response.error) return response;
  // The body is passed as a view while only the headers are moved out, so the message stays
  // readable during the call.
  return ErrorReply(method, response.status, response.body, std::move(response.headers));
}

}  // namespace zelvar::http
