// Placeholder until the management API lands.
#include "api/api.h"
namespace zelvar::api {
void API::Start() { logger.Info("api started!"); }
std::unique_ptr<API> GetAPI(std::string bindAddress, int64_t bindPort, bool debug,
                            log::Logger logger) {
  auto api = std::make_unique<API>();
  api->BindAddress = std::move(bindAddress);
  api->BindPort = bindPort;
  api->debug = debug;
  api->logger = std::move(logger);
  return api;
}
}  // namespace zelvar::api
