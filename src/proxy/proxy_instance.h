// ProxyInstance: one proxy definition, as read from definition documents and
// the management API. Durations are whole milliseconds; key material is
// standard base64 text, decoded only when the proxy is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace zelvar::proxy {

// The fields of a definition, declared once, in record order: the order of
// the struct's members, of the keys of its JSON form, and in which a request
// binding several fields checks them.
// INT(name, key): an int64_t, 0 by default.
// TEXT(name, key): a std::string, empty by default.
// `name` is the member's, and also the XML element and form field name;
// `key` is the JSON key.
#define ZELVAR_PROXY_INSTANCE_FIELDS(INT, TEXT)        \
  INT(BindPort, "bindPort")                            \
  INT(ClientTimeout, "clientTimeout")                  \
  TEXT(UpstreamAddress, "upstreamAddress")             \
  INT(UpstreamPort, "upstreamPort")                    \
  TEXT(Name, "name")                                   \
  INT(ResolveTTL, "resolveTTL")                        \
  TEXT(AesKey, "aesKey")                               \
  TEXT(AesIV, "aesIV")                                 \
  TEXT(CrcKey, "crcKey")                               \
  TEXT(CrcMagic, "crcMagic")                           \
  TEXT(Udprandkey, "udprandkey")                       \
  INT(VexloHeartbeatInterval, "vexloHeartbeatInterval")

struct ProxyInstance {
#define ZELVAR_PROXY_INT_MEMBER_(name, key) int64_t name = 0;
#define ZELVAR_PROXY_TEXT_MEMBER_(name, key) std::string name;
  ZELVAR_PROXY_INSTANCE_FIELDS(ZELVAR_PROXY_INT_MEMBER_, ZELVAR_PROXY_TEXT_MEMBER_)
#undef ZELVAR_PROXY_INT_MEMBER_
#undef ZELVAR_PROXY_TEXT_MEMBER_

  bool operator==(const ProxyInstance&) const = default;
};

// One field of ProxyInstance: its names and how to reach it. Exactly one of
// the two member pointers is set, as `kind` says.
struct ProxyInstanceField {
  enum class Kind { kInt, kText };

  std::string_view name;  // XML element and form field name
  std::string_view json_key;
  Kind kind;
  int64_t ProxyInstance::*int_member;
  std::string ProxyInstance::*text_member;
};

// Every field, in record order.
inline constexpr ProxyInstanceField kProxyInstanceFields[] = {
#define ZELVAR_PROXY_INT_FIELD_(name, key) \
  {#name, key, ProxyInstanceField::Kind::kInt, &ProxyInstance::name, nullptr},
#define ZELVAR_PROXY_TEXT_FIELD_(name, key) \
  {#name, key, ProxyInstanceField::Kind::kText, nullptr, &ProxyInstance::name},
    ZELVAR_PROXY_INSTANCE_FIELDS(ZELVAR_PROXY_INT_FIELD_, ZELVAR_PROXY_TEXT_FIELD_)
#undef ZELVAR_PROXY_INT_FIELD_
#undef ZELVAR_PROXY_TEXT_FIELD_
};

inline constexpr size_t kProxyInstanceFieldCount = std::size(kProxyInstanceFields);

// Equality of two texts without regard to ASCII letter case.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field named by a JSON key: an exact match first, then one without
// regard to letter case; null for no field.
inline const ProxyInstanceField* FieldForJsonKey(std::string_view key) {
  for (const ProxyInstanceField& field : kProxyInstanceFields) {
    if (key == field.json_key) return &field;
  }
  for (const ProxyInstanceField& field : kProxyInstanceFields) {
    if (EqualFoldAscii(key, field.json_key)) return &field;
  }
  return nullptr;
}

}  // namespace zelvar::proxy
