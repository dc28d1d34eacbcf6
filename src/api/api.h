// API: the management HTTP service that adds, reads and removes proxies at
// run time through the Manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/credentials.h"
#include "http/server.h"
#include "log/logger.h"

namespace zelvar::api {

class API {
 public:
  // Starts the HTTP server in the background, logs "api started!" and
  // returns at once. It listens on BindAddress:BindPort only; the wildcard
  // address takes both families where the host has IPv6. A listener
  // that cannot be opened leaves the API absent, without a log line; the
  // process goes on. Before "api started!", the warn line "api open to the
  // network without credentials" when the address is not a loopback one
  // and clients need neither a token nor a certificate. With a probe port,
  // also serves the probes there, and logs "api probes started".
  void Start();

  std::string BindAddress;
  int64_t BindPort = 0;
  http::Server http;  // the routes and the server
  log::Logger logger;
  bool debug = false;  // held; it changes nothing in the API
  ApiCredentials credentials;  // none: plain HTTP, no token
  // With a probe port: the plain-HTTP server of the probes alone.
  std::unique_ptr<http::Server> probes;

 private:
  friend std::unique_ptr<API> GetAPI(std::string, int64_t, bool, log::Logger, ApiCredentials);
  // Registers the routes, then logs "api configured!" at debug.
  void configureAPI();
};

// Builds the API and registers its routes ("api configured!" at debug).
// The probes, the health check and the scrape are open; every other route
// needs the credentials' token when there is one. With credentials, GET
// /proxy lists the running proxies.
std::unique_ptr<API> GetAPI(std::string bindAddress, int64_t bindPort, bool debug,
                            log::Logger logger, ApiCredentials credentials = {});

}  // namespace zelvar::api
