// Reads a whole regular file of bounded size, for files that the process
// re-reads while it runs: a missing or special file, or one that grew too
// large, is an error rather than a blocked thread or an exhausted memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace zelvar::ini {

// Reads the file at `path` into `out`. Fails when the file cannot be opened
// or read, is not a regular file, or holds more than `max_size` bytes.
Status ReadFile(const std::string& path, size_t max_size, std::string* out);

}  // namespace zelvar::ini
