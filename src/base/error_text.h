// Error texts in the style of the rest of the system's messages: system
// reasons start with a lower-case letter ("no such file or directory").
#pragma once

#include <cstring>
#include <string>

namespace zelvar {

// Lower-cases the first letter, unless the text opens with an acronym.
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The reason of a failed system call, e.g. "address already in use".
inline std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

}  // namespace zelvar
