// ProxyInstance: one proxy definition, as read from definition documents and
// the management API. Durations are whole milliseconds; key material is
// standard base64 text, decoded only when the proxy is built.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace zelvar::proxy
