// Quoting of user-supplied text for parser messages: double-quoted text and
// single-quoted characters, with control characters, invisible characters
// and bytes that are not valid UTF-8 written as escapes, so a message never
// carries raw terminal control sequences.
#pragma once

#include <string>
#include <string_view>

namespace zelvar::flags {

// `text` in double quotes. `"` and `\` get a backslash; \a \b \f \n \r \t \v
// are written as such; other control bytes and bytes that are not valid
// UTF-8 as \xNN; other characters that do not print as \uNNNN or
// \UNNNNNNNN (lower-case hexadecimal); printable UTF-8 is copied unchanged.
std::string Quote(std::string_view text);

// One character in single quotes, escaped as Quote does (with `'` instead
// of `"` getting the backslash). `character` holds one UTF-8 character or a
// single byte that is not valid UTF-8.
std::string QuoteChar(std::string_view character);

// The length in bytes of the UTF-8 character that starts `text`: 1 to 4, or
// 1 for a byte that does not start a valid character. 0 for empty text.
size_t CharLength(std::string_view text);

}  // namespace zelvar::flags
