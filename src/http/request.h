// Request: one HTTP request as the API's handlers see it, with the target
// exactly as sent (nothing percent-decoded), the headers, the whole body and
// the path parameters of the route that matched.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvar::http {

struct FormField {
  std::string name;
  std::string value;
  bool operator==(const FormField&) const = default;
};

inline constexpr std::string_view kMultipartFormData = "multipart/form-data";

struct Request {
  std::string method;
  std::string path;   // the target up to '?', as sent
  std::string query;  // the target after the first '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;   // ":name" segments

  // For a body whose Content-Type starts with "multipart/form-data": the
  // fields of the body in their order (file parts left out), or the reason
  // the body could not be parsed.
  std::vector<FormField> multipart_fields;
  std::string multipart_error;

  // The first header of that name (ASCII case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
  // The value of a path parameter, or empty.
  std::string_view Param(std::string_view name) const;
};

}  // namespace zelvar::http
