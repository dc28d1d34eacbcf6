// Response: what a handler answers, and the one error handler that turns an
// HTTP error (status and message) into what the client receives.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvar::http {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  bool error = false;        // an HTTP error, answered through ErrorReply
  // Headers beyond the framing and Content-Type (Allow on a 405), sent as
  // given, to HEAD requests too.
  std::vector<std::pair<std::string, std::string>> headers;

  // The body exactly as given (no newline is added).
  static Response Text(int status, std::string text);
  static Response Json(int status, std::string json);
  // An HTTP error; its message becomes the text body except for HEAD.
  static Response Error(int status, std::string message);
};

// The error handler: a HEAD request gets the status alone with an empty
// body and no Content-Type; any other method gets the message as text.
// Either way the response carries `headers`.
Response ErrorReply(std::string_view method, int status, std::string_view message,
                    std::vector<std::pair<std::string, std::string>> headers = {});

// What is sent for `response` to a request of `method`.
Response Finish(std::string_view method, Response response);

}  // namespace zelvar::http
