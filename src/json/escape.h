// Appends text as the body of a JSON string (without the surrounding quotes).
// Used by the log line encoder and by the API's response writer, which also
// writes '<', '>' and '&' as \u003c, \u003e and \u0026.
#pragma once

#include <string>
#include <string_view>

namespace zelvar::json {

enum class HtmlEscape { kNo, kYes };

// '"' and '\' get a backslash; \n, \r and \t are written as such; other
// bytes below 0x20 as \u00XX (lower-case hex); valid UTF-8 is copied, and
// each byte that is not part of valid UTF-8 becomes \ufffd.
void AppendEscaped(std::string* out, std::string_view text, HtmlEscape html = HtmlEscape::kNo);

// Length of the valid UTF-8 sequence that starts at text[0], or 0 when the
// first byte does not start one (overlong forms, surrogates and code points
// above U+10FFFF are invalid). text must not be empty.
size_t ValidUtf8Length(std::string_view text);

}  // namespace zelvar::json
