#include "api/api.h"

#include "api/healthcheck.h"
#include "api/metrics.h"
#include "api/probes.h"
#include "api/proxy.h"

namespace zelvar::api {

void API::configureAPI() {
  // The handlers that use the Manager may wait on its lock, so they run on
  // worker threads. A registration waits for its proxy's start, which may
  // wait on a name lookup, and a removal may wait for that start: both are
  // deferred, so that the wait holds no worker.
  http.Handle("GET", "/healthcheck", &HealthCheckHandler, http::Dispatch::kInline);
  http.Handle("POST", "/proxy", &NewProxyHandler);
  http.Handle("GET", "/proxy/:port", &GetProxyByBindPortHandler, http::Dispatch::kWorker);
  http.Handle("DELETE", "/proxy/:port", &UnregisterProxyByPortHandler);
  http.Handle("GET", "/metrics", &MetricsHandler, http::Dispatch::kWorker);
  // Probes: liveness never waits; readiness asks the Manager.
  http.Handle("GET", "/live", &LiveHandler, http::Dispatch::kInline);
  http.Handle("GET", "/ready", &ReadyHandler, http::Dispatch::kWorker);
  logger.Debug("api configured!");
}

void API::Start() {
  // A failure (port in use, no permission, unknown host) is not reported:
  // the proxies go on working without the API.
  (void)http.Start(BindAddress, BindPort);
  logger.Info("api started!");
}

std::unique_ptr<API> GetAPI(std::string bindAddress, int64_t bindPort, bool debug,
                            log::Logger logger) {
  auto api = std::make_unique<API>();
  api->BindAddress = std::move(bindAddress);
  api->BindPort = bindPort;
  api->debug = debug;
  api->logger = std::move(logger);
  api->configureAPI();
  return api;
}

}  // namespace zelvar::api
