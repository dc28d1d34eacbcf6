// Placeholder expansion: replaces "%(name)s" in a value with the value of
// the named key, again and again so that placeholders inside replaced text
// are expanded too. Both the number of rounds and the size of the result
// are bounded, so keys that name themselves or each other cannot blow up.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zelvar::ini {

inline constexpr int kMaxExpansionRounds = 99;
inline constexpr size_t kMaxExpandedSize = 64 * 1024;

// The raw value of a key, or nullptr when there is no such key.
using PlaceholderLookup = std::function<const std::string*(std::string_view name)>;

// Expands the placeholders of `value`. A placeholder whose key is unknown
// stays as written. Expansion stops before the result would grow past
// kMaxExpandedSize; placeholders not yet expanded then stay as written.
// Rounds over values longer than kMaxExpandedSize stop once they have
// scanned as much as all rounds over a value of that size would.
std::string ExpandPlaceholders(std::string_view value, const PlaceholderLookup& lookup);

}  // namespace zelvar::ini
