// ProxyInstance: one proxy definition, as read from definition documents and
// the management API. Durations are whole milliseconds; key material is
// standard base64 text, decoded only when the proxy is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvar::proxy {

struct ProxyInstance {
  int64_t BindPort = 0;
  int64_t ClientTimeout = 0;
  std::string UpstreamAddress;
  int64_t UpstreamPort = 0;
  std::string Name;
  int64_t ResolveTTL = 0;
  std::string AesKey;
  std::string AesIV;
  std::string CrcKey;
  std::string CrcMagic;
  std::string Udprandkey;
  int64_t VexloHeartbeatInterval = 0;

  bool operator==(const ProxyInstance&) const = default;
};

// The twelve JSON keys, in record order.
inline constexpr const char* kProxyInstanceKeys[12] = {
    "bindPort", "clientTimeout", "upstreamAddress", "upstreamPort",
    "name",     "resolveTTL",    "aesKey",          "aesIV",
    "crcKey",   "crcMagic",      "udprandkey",      "vexloHeartbeatInterval"};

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

// Position (0 to 11) of the field named by a JSON key: an exact match
// first, then one without regard to letter case; -1 for no field.
inline int FieldIndexForJsonKey(std::string_view key) {
  for (int i = 0; i < 12; ++i) {
    if (key == kProxyInstanceKeys[i]) return i;
  }
  for (int i = 0; i < 12; ++i) {
    if (EqualFoldAscii(key, kProxyInstanceKeys[i])) return i;
  }
  return -1;
}

// The integer field at a position, or null when it holds text.
inline int64_t* IntField(ProxyInstance& r, int index) {
  switch (index) {
    case 0: return &r.BindPort;
    case 1: return &r.ClientTimeout;
    case 3: return &r.UpstreamPort;
    case 5: return &r.ResolveTTL;
    case 11: return &r.VexloHeartbeatInterval;
    default: return nullptr;
  }
}

// The text field at a position, or null when it holds an integer.
inline std::string* TextField(ProxyInstance& r, int index) {
  switch (index) {
    case 2: return &r.UpstreamAddress;
    case 4: return &r.Name;
    case 6: return &r.AesKey;
    case 7: return &r.AesIV;
    case 8: return &r.CrcKey;
    case 9: return &r.CrcMagic;
    case 10: return &r.Udprandkey;
    default: return nullptr;
  }
}

}  // namespace zelvar::proxy
