// Store: the key store that INI files are read into. Reading again merges
// into the same store: keys found are added or overwritten, keys that are no
// longer in the file keep the value they had. A failed read changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "ini/parser.h"

namespace zelvar::ini {

// Larger files are refused as unreadable.
inline constexpr size_t kMaxFileSize = 1024 * 1024;

class Store {
 public:
  // Reads the file at `path` and merges it into the store.
  Status LoadFile(const std::string& path);
  // Parses `text` as the content of a file and merges it into the store.
  Status LoadText(std::string_view text);

  // The value of `key` in `section` with its placeholders expanded, taken
  // from the same section or else from the default section; none when the
  // key is not in the store.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::optional<std::string> Get(std::string_view key) const { return Get(kDefaultSection, key); }

 private:
  Sections sections_;
};

}  // namespace zelvar::ini
