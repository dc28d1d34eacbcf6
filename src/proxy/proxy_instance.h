// ProxyInstance: one proxy definition, as read from definition documents and
// the management API. Durations are whole milliseconds; key material is
// standard base64 text, decoded only when the proxy is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace zelvar::proxy {

// The fields of a definition, declared once, in record order: the order of
// the struct's members, of the keys of its JSON form, and in which a request
// binding several fields checks them.
// INT(name, key): an int64_t, 0 by default.
// TEXT(name, key): a std::string, empty by default.
// OPT_INT(name, key): a std::optional<int64_t>, absent by default.
// TEXT_LIST(name, key): a std::optional<std::vector<std::string>>, absent by
//   default (an empty list is present).
// The optional kinds are written only when present, so a definition that
// does not use them reads and writes exactly as one from before they were
// added. `name` is the member's, and also the XML element and form field
// name; `key` is the JSON key.
#define ZELVAR_PROXY_INSTANCE_FIELDS(INT, TEXT, OPT_INT, TEXT_LIST) \
  INT(BindPort, "bindPort")                                         \
  INT(ClientTimeout, "clientTimeout")                               \
  TEXT(UpstreamAddress, "upstreamAddress")                          \
  INT(UpstreamPort, "upstreamPort")                                 \
  TEXT(Name, "name")                                                \
  INT(ResolveTTL, "resolveTTL")                                     \
  TEXT(AesKey, "aesKey")                                            \
  TEXT(AesIV, "aesIV")                                              \
  TEXT(CrcKey, "crcKey")                                            \
  TEXT(CrcMagic, "crcMagic")                                        \
  TEXT(Udprandkey, "udprandkey")                                    \
  INT(VexloHeartbeatInterval, "vexloHeartbeatInterval")             \
  OPT_INT(MaxClients, "maxClients")                                 \
  OPT_INT(MaxClientsPerSource, "maxClientsPerSource")               \
  OPT_INT(NewClientsPerSecond, "newClientsPerSecond")               \
  OPT_INT(ClientRate, "clientRate")                                 \
  TEXT_LIST(AllowSources, "allowSources")                           \
  TEXT_LIST(DenySources, "denySources")                             \
  OPT_INT(MaxQueueDelay, "maxQueueDelay")                           \
  OPT_INT(Loops, "loops")

using TextList = std::vector<std::string>;

struct ProxyInstance {
#define ZELVAR_PROXY_INT_MEMBER_(name, key) int64_t name = 0;
#define ZELVAR_PROXY_TEXT_MEMBER_(name, key) std::string name;
#define ZELVAR_PROXY_OPT_INT_MEMBER_(name, key) std::optional<int64_t> name{};
#define ZELVAR_PROXY_TEXT_LIST_MEMBER_(name, key) std::optional<TextList> name{};
  ZELVAR_PROXY_INSTANCE_FIELDS(ZELVAR_PROXY_INT_MEMBER_, ZELVAR_PROXY_TEXT_MEMBER_,
                               ZELVAR_PROXY_OPT_INT_MEMBER_, ZELVAR_PROXY_TEXT_LIST_MEMBER_)
#undef ZELVAR_PROXY_INT_MEMBER_
#undef ZELVAR_PROXY_TEXT_MEMBER_
#undef ZELVAR_PROXY_OPT_INT_MEMBER_
#undef ZELVAR_PROXY_TEXT_LIST_MEMBER_

  // Not a field: the first optional field that a decoder was given a value
  // of the wrong kind for, as "<json key>: <why>"; empty when none. Such a
  // definition is refused (see CheckAdmissionFields), never silently used
  // without the limit.
  std::string Invalid{};

  bool operator==(const ProxyInstance&) const = default;
};

// One field of ProxyInstance: its names and how to reach it. Exactly one of
// the member pointers is set, as `kind` says.
struct ProxyInstanceField {
  enum class Kind { kInt, kText, kOptInt, kTextList };

  std::string_view name;  // XML element and form field name
  std::string_view json_key;
  Kind kind;
  int64_t ProxyInstance::*int_member;
  std::string ProxyInstance::*text_member;
  std::optional<int64_t> ProxyInstance::*opt_int_member;
  std::optional<TextList> ProxyInstance::*list_member;
};

// Notes the first wrong-kind value given to an optional field.
inline void MarkInvalid(ProxyInstance* record, const ProxyInstanceField& field,
                        std::string_view why) {
  if (!record->Invalid.empty()) return;
  record->Invalid.assign(field.json_key);
  record->Invalid += ": ";
  record->Invalid += why;
}

// Every field, in record order.
inline constexpr ProxyInstanceField kProxyInstanceFields[] = {
#define ZELVAR_PROXY_INT_FIELD_(name, key) \
  {#name, key, ProxyInstanceField::Kind::kInt, &ProxyInstance::name, nullptr, nullptr, nullptr},
#define ZELVAR_PROXY_TEXT_FIELD_(name, key) \
  {#name, key, ProxyInstanceField::Kind::kText, nullptr, &ProxyInstance::name, nullptr, nullptr},
#define ZELVAR_PROXY_OPT_INT_FIELD_(name, key)                                            \
  {#name, key, ProxyInstanceField::Kind::kOptInt, nullptr, nullptr, &ProxyInstance::name, \
   nullptr},
#define ZELVAR_PROXY_TEXT_LIST_FIELD_(name, key)                                     \
  {#name, key, ProxyInstanceField::Kind::kTextList, nullptr, nullptr, nullptr, \
   &ProxyInstance::name},
    ZELVAR_PROXY_INSTANCE_FIELDS(ZELVAR_PROXY_INT_FIELD_, ZELVAR_PROXY_TEXT_FIELD_,
                                 ZELVAR_PROXY_OPT_INT_FIELD_, ZELVAR_PROXY_TEXT_LIST_FIELD_)
#undef ZELVAR_PROXY_INT_FIELD_
#undef ZELVAR_PROXY_TEXT_FIELD_
#undef ZELVAR_PROXY_OPT_INT_FIELD_
#undef ZELVAR_PROXY_TEXT_LIST_FIELD_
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
