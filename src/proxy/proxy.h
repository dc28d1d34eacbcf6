// Proxy: one running relay on one bind port (full interface lands with the
// relay engine).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "log/logger.h"

namespace zelvar::proxy {

class Proxy {
 public:
  ~Proxy();
  void Start();
  void Close();
};

Status GetProxy(bool debug, const log::Logger& logger, int64_t bindPort, std::string bindAddress,
                std::string upstreamAddress, int64_t upstreamPort, int64_t bufferSize,
                int64_t connTimeout, int64_t resolveTTL, std::string_view aesKey,
                std::string_view aesIV, std::string_view crcKey, std::string_view crcMagic,
                std::string_view udprandKey, int64_t vexloHeartbeatInterval,
                std::unique_ptr<Proxy>* out);

}  // namespace zelvar::proxy
