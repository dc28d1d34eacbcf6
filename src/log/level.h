// Log levels, lowest first, and their names as written in a line.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvar::log {

enum class Level : uint8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

constexpr std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "fatal";
}

}  // namespace zelvar::log
