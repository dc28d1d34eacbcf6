// Fuzzes the INI reader with arbitrary file content: a first read and a
// re-read into the same store, then a lookup of every key that was read,
// so that placeholders are expanded too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ini/parser.h"
#include "ini/placeholder.h"
#include "ini/store.h"

namespace {

using zelvar::ini::Sections;
using zelvar::ini::Store;

// Looks every parsed key up in the store and checks the size bound of the
// expanded value.
void LookUpAll(const Store& store, const Sections& sections) {
  for (const auto& [section, keys] : sections) {
    for (const auto& [key, raw] : keys) {
      std::optional<std::string> value = store.Get(section, key);
      if (!value.has_value()) std::abort();  // a key just read must be found
      if (value->size() > std::max(raw.size(), zelvar::ini::kMaxExpandedSize)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the content of the first read ends and
  // the content of the re-read begins.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = rest.size() * data[0] / 255;
  std::string_view first = rest.substr(0, split);
  std::string_view second = rest.substr(split);

  Store store;
  for (std::string_view text : {first, second}) {
    if (!store.LoadText(text).ok()) continue;
    Sections parsed;
    if (!zelvar::ini::Parse(text, &parsed).ok()) std::abort();  // must agree with the store
    LookUpAll(store, parsed);
  }
  (void)store.Get("roomId");
  return 0;
}
