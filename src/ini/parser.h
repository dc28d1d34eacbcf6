// Parser: turns INI text into sections of key/value pairs. It decides the
// value of every key and whether the text is readable at all; placeholders
// are left in the values as written (the Store expands them on lookup).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zelvar::ini {

// Keys before the first section line, and keys under a section of this
// exact name, belong to the default section.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

using Keys = std::map<std::string, std::string, std::less<>>;
using Sections = std::map<std::string, Keys, std::less<>>;

// Parses `text` into `out` (a key that occurs twice keeps its last value).
// On error the message names the line and what is wrong with it, and `out`
// may hold part of the text.
Status Parse(std::string_view text, Sections* out);

}  // namespace zelvar::ini
