// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding required).
// Carriage returns and line feeds in the input are skipped, as mail-style
// wrapped base64 is common in configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace zelvar::base64 {

// Decodes `text` into `out` (binary bytes in a std::string). On failure the
// status reads "illegal base64 data at input byte N", N counting from 0 in
// the input as given.
Status Decode(std::string_view text, std::string* out);

// Encodes bytes as padded standard base64.
std::string Encode(std::string_view bytes);

}  // namespace zelvar::base64
