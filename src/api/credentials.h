// ApiCredentials: what the management API asks of its clients, read from
// the environment at start (the command line stays as it is):
//
// - ZELVAR_API_TOKEN_FILE: a file whose first line (trailing white space
//   removed) is the bearer token that every request but the probes, the
//   health check and the scrape must present;
// - ZELVAR_API_TLS_CERT and ZELVAR_API_TLS_KEY: PEM files of the server's
//   certificate chain and key; the API then speaks HTTPS only;
// - ZELVAR_API_TLS_CLIENT_CA: with those two, a PEM file of the CA whose
//   certificates clients must present;
// - ZELVAR_API_PROBE_PORT: a second port, plain HTTP, that serves only
//   GET /live, /ready and /healthcheck, for orchestrators whose probes
//   present no client certificate.
//
// None set: plain HTTP and no token, as without these variables. The token
// is never logged, and lives in memory only as its digest. Load runs once
// on the start-up thread; ReloadToken on the reload thread (SIGHUP) while
// the API's threads check requests against the token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/bearer_token.h"
#include "http/tls.h"
#include "log/logger.h"

namespace zelvar::api {

inline constexpr const char* kTokenFileVariable = "ZELVAR_API_TOKEN_FILE";
inline constexpr const char* kTlsCertVariable = "ZELVAR_API_TLS_CERT";
inline constexpr const char* kTlsKeyVariable = "ZELVAR_API_TLS_KEY";
inline constexpr const char* kTlsClientCaVariable = "ZELVAR_API_TLS_CLIENT_CA";
inline constexpr const char* kProbePortVariable = "ZELVAR_API_PROBE_PORT";

struct ApiCredentials {
  std::string tokenFile;                     // empty: no token
  std::shared_ptr<http::BearerToken> token;  // null: no token
  http::TlsFiles tls;
  int64_t probePort = 0;  // 0: the probes are on the API's port only

  // Whether a client must prove who it is: a token, or a client
  // certificate. TLS alone only hides the traffic.
  bool RequireCredentials() const { return token != nullptr || !tls.client_ca.empty(); }

  // Reads the variables and their files. A variable that is set to a file
  // that cannot serve (missing, unreadable, empty, not PEM, a key that is
  // not the certificate's), a set that is incomplete, or a probe port that
  // is not one (or is `apiPort`), ends the process with the fatal line "api
  // credentials unusable" naming the variable.
  static ApiCredentials Load(const log::Logger& logger, int64_t apiPort);

  // Reads the token file again, so that a token can be rotated without a
  // restart: "api token reloaded". A file that cannot be read keeps the old
  // token, with the warn line "api token not reloaded, the old one stays".
  // Nothing without a token.
  void ReloadToken(const log::Logger& logger) const;
};

}  // namespace zelvar::api
