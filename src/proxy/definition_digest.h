// DefinitionDigest: a fingerprint of a definition (SHA-256 over every
// field, each with its kind and length), to tell whether a definition
// changed without keeping a copy of it. The reload of the definitions
// directory keeps one per proxy it started; a copy of the definition cost
// about 600 bytes each. Any thread.
#pragma once

#include <array>
#include <cstdint>

#include "proxy/proxy_instance.h"

namespace zelvar::proxy {

struct DefinitionDigest {
  std::array<uint8_t, 32> bytes{};

  // Equal for definitions that compare equal, different (but for a
  // SHA-256 collision) for any others.
  static DefinitionDigest Of(const ProxyInstance& definition);

  bool operator==(const DefinitionDigest&) const = default;
};

}  // namespace zelvar::proxy
