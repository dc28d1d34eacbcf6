// The key material of zelvar-peer from a file (--keys-file), so that it
// stays out of the process list, where any local user can read flags. The
// file holds the JSON object of one proxy definition, or a definition
// document of the relay with exactly one definition in "proxyConfigs": the
// relay's file of that proxy serves as it is. Keys are matched as a
// definition's are (an exact match first, then one without regard to
// letter case; a later occurrence wins); the key fields are taken and every
// other one ignored.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace zelvar::peer {

// The largest keys file read: a definition is far smaller.
inline constexpr size_t kMaxKeysFileBytes = 1 << 20;

// Reads the key fields of the file at `path` into `*fields` as (JSON key of
// the field, e.g. "aesKey", value) pairs, each key once. Fails when the file
// cannot be read or is not a regular file, is larger than kMaxKeysFileBytes,
// is not a JSON object, holds a list of definitions that is not of exactly
// one, or gives a key field anything but a string. When
// users other than the owner and the group may read the file, `*warning`
// says so.
Status ReadKeysFile(const std::string& path, std::vector<std::pair<std::string, std::string>>* fields,
                    std::string* warning);

}  // namespace zelvar::peer
