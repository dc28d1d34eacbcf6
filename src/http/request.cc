/*
 * Linear lookups in a request's headers and path parameters; the views returned point into the
 * request's own strings.
 */
#include "http/request.h"

#include <strings.h>

namespace zelvar::http {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Comparing sizes first keeps a mere prefix from matching.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace zelvar::http
