// API: the management HTTP service that adds, reads and removes proxies at
// run time through the Manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "log/logger.h"

namespace zelvar::api {

class API {
 public:
  // Starts the HTTP server in the background, logs "api started!" and
  // returns at once. A listener that cannot be opened ends only the server.
  void Start();

  std::string BindAddress;
  int64_t BindPort = 0;
  log::Logger logger;
  bool debug = false;
};

// Builds the API and registers its routes ("api configured!" at debug).
std::unique_ptr<API> GetAPI(std::string bindAddress, int64_t bindPort, bool debug,
                            log::Logger logger);

}  // namespace zelvar::api
