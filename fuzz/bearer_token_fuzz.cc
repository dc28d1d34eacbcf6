// Fuzzes the check of an Authorization header against the API's bearer
// token: the input is the header's value. Checks that the check never
// crashes, and that a value it accepts holds the token after a scheme
// name of six letters (Bearer in some letter case).
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/bearer_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kToken = "fuzz-token";
  static const zelvar::http::BearerToken token(kToken);
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  if (token.Accepts(value)) {
    if (value.size() < 7 + kToken.size() || strncasecmp(value.data(), "bearer", 6) != 0 ||
        value.find(kToken, 7) == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
