// Launcher mode: the form used by a launching process, with the
// definitions (base64 JSON) as argument 1 and the watch-file path as
// argument 2. Fixed settings, fatal-only logging, no API.
#pragma once

#include <string>
#include <vector>

namespace zelvar::cmd {

// `args` is the whole argument list, program name first; arguments after
// the second are ignored. With fewer than two arguments it prints the usage
// and exits with status 2. Never returns.
[[noreturn]] void SafeLaunch(const std::vector<std::string>& args);

}  // namespace zelvar::cmd
