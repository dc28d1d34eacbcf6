/*
 * Turns a microsecond setting into a hold time and a completion count; a number above the maximum
 * gets the default, not the maximum.
 */
#include "net/hold_limit.h"

#include <algorithm>
#include <cstdlib>

namespace zelvar::net {

HoldLimit HoldLimit::ForMicros(int64_t micros) {
  micros = std::clamp<int64_t>(micros, 0, kMaxMicros);
  HoldLimit limit;
  limit.ns = micros * 1000;
  // 150 / 18 gives 8; below 18 the quotient 0 is raised to 1.
  limit.batch = static_cast<unsigned>(std::max<int64_t>(1, micros / kMicrosPerCompletion));
  return limit;
}

HoldLimit HoldLimitFor(const char* setting, bool* valid) {
  if (valid != nullptr) *valid = false;
  // Refuses the signs and leading spaces that strtoll would accept.
  if (setting == nullptr || *setting < '0' || *setting > '9') {
    return HoldLimit::ForMicros(HoldLimit::kDefaultMicros);
  }
  char* end = nullptr;
  const long long micros = std::strtoll(setting, &end, 10);
  // An overflowing number comes back as LLONG_MAX and fails here too.
  if (*end != '\0' || micros > HoldLimit::kMaxMicros) {
    return HoldLimit::ForMicros(HoldLimit::kDefaultMicros);
  }
  if (valid != nullptr) *valid = true;
  return HoldLimit::ForMicros(micros);
}

const HoldLimit& ProcessHoldLimit() {
  // Initialized once, so later changes to the variable have no effect.
  static const HoldLimit limit = HoldLimitFor(std::getenv("ZELVAR_HOLD_US"));
  return limit;
}

}  // namespace zelvar::net
