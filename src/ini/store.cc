/*
 * Loading runs from file to text to a parsed local map, which is then merged into sections_.
 * Lookup finds the raw value there and expands its placeholders on each call, so a later load also
 * changes values that refer to the keys it replaced.
 */
#include "ini/store.h"

#include <new>
#include <stdexcept>

#include "ini/placeholder.h"
#include "ini/read_file.h"

namespace zelvar::ini {

namespace {

const std::string* Find(const Sections& sections, std::string_view section,
                        std::string_view key) {
  auto s = sections.find(section);
  if (s == sections.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

}  // namespace

Status Store::LoadFile(const std::string& path) {
  try {
    std::string text;
    Status st = ReadFile(path, kMaxFileSize, &text);
    if (!st.ok()) return st;
    return LoadText(text);
  } catch (const std::bad_alloc&) {
    return Status::Error("out of memory");
  }
}

Status Store::LoadText(std::string_view text) {
  try {
    // Parse may leave part of the text in its output on error, so it never writes to sections_
    // directly.
    Sections parsed;
    Status st = Parse(text, &parsed);
    if (!st.ok()) return st;
    for (auto& [section, keys] : parsed) {
      Keys& into = sections_[section];
      for (auto& [key, value] : keys) into.insert_or_assign(key, std::move(value));
    }
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return Status::Error("out of memory");
  }
}

std::optional<std::string> Store::Get(std::string_view section, std::string_view key) const {
  const std::string* raw = Find(sections_, section, key);
  if (raw == nullptr) return std::nullopt;
  // Only placeholder names fall back to the default section; a key missing from `section` itself
  // has already returned nullopt.
  return ExpandPlaceholders(*raw, [&](std::string_view name) {
    const std::string* found = Find(sections_, section, name);
    return found != nullptr ? found : Find(sections_, kDefaultSection, name);
  });
}

}  // namespace zelvar::ini
