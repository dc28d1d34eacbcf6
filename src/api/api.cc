#include "api/api.h"

#include <netinet/in.h>

#include "http/listen_address.h"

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
  http.Secure(credentials.token, credentials.tls);
  constexpr http::Access kOpen = http::Access::kOpen;
  http.Handle("GET", "/healthcheck", &HealthCheckHandler, http::Dispatch::kInline, kOpen);
  http.Handle("POST", "/proxy", &NewProxyHandler);
  // The list of upstreams is for clients that proved who they are; without
  // credentials GET /proxy stays 405, as it always answered.
  if (credentials.RequireCredentials()) {
    http.Handle("GET", "/proxy", &ListProxiesHandler, http::Dispatch::kWorker);
  }
  http.Handle("GET", "/proxy/:port", &GetProxyByBindPortHandler, http::Dispatch::kWorker);
  http.Handle("DELETE", "/proxy/:port", &UnregisterProxyByPortHandler);
  http.Handle("GET", "/metrics", &MetricsHandler, http::Dispatch::kWorker, kOpen);
  // Probes: liveness never waits; readiness asks the Manager.
  http.Handle("GET", "/live", &LiveHandler, http::Dispatch::kInline, kOpen);
  http.Handle("GET", "/ready", &ReadyHandler, http::Dispatch::kWorker, kOpen);
  if (credentials.probePort != 0) {
    // Two probes an orchestrator asks now and then: one thread of each kind.
    http::Server::Options options;
    options.event_threads = 1;
    options.worker_threads = 1;
    probes = std::make_unique<http::Server>(options);
    probes->Handle("GET", "/healthcheck", &HealthCheckHandler);
    probes->Handle("GET", "/live", &LiveHandler);
    probes->Handle("GET", "/ready", &ReadyHandler, http::Dispatch::kWorker);
  }
  logger.Debug("api configured!");
}

namespace {

// Whether a listener on `host` takes connections from this host only.
bool LoopbackOnly(const std::string& host) {
  http::ListenAddress address;
  if (!http::ResolveListenAddress(host, 0, &address).ok()) return false;
  if (address.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.addr());
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.addr());
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
         (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
}

}  // namespace

void API::Start() {
  if (!credentials.RequireCredentials() && !LoopbackOnly(BindAddress)) {
    logger.Warn("api open to the network without credentials");
  }
  // A failure (port in use, no permission, unknown host) is not reported:
  // the proxies go on working without the API.
  (void)http.Start(BindAddress, BindPort);
  logger.Info("api started!");
  if (probes != nullptr) {
    (void)probes->Start(BindAddress, credentials.probePort);
    logger.Info("api probes started", {log::Int("probe port", credentials.probePort)});
  }
}

std::unique_ptr<API> GetAPI(std::string bindAddress, int64_t bindPort, bool debug,
                            log::Logger logger, ApiCredentials credentials) {
  auto api = std::make_unique<API>();
  api->BindAddress = std::move(bindAddress);
  api->BindPort = bindPort;
  api->debug = debug;
  api->logger = std::move(logger);
  api->credentials = std::move(credentials);
  api->configureAPI();
  return api;
}

}  // namespace zelvar::api
