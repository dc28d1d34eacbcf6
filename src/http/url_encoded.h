// Parser of application/x-www-form-urlencoded text (request bodies and query
// strings): pairs separated by '&', name and value split at the first '=',
// '+' read as a space and %XX as the byte XX.
#pragma once

#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/request.h"

namespace zelvar::http {

// Appends the pairs of `text` in order; empty pairs ("a=1&&b=2") are
// skipped, a pair without '=' has an empty value. A '%' that is not followed
// by two hexadecimal digits fails with `invalid URL escape "%.."`, and then
// nothing is appended.
Status ParseUrlEncoded(std::string_view text, std::vector<FormField>* out);

}  // namespace zelvar::http
