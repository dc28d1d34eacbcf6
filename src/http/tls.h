// TLS for the API's server: its certificate chain and key and, optionally,
// the CA whose certificates clients must present (mutual TLS). The server
// offers TLS 1.2 and 1.3 only. With a client CA, the handshake of every
// connection requires a client certificate and verifies it against that
// CA: a client without one, or with one the CA did not sign, is refused
// before any request is read. Any thread.
#pragma once

#include <optional>
#include <string>

namespace zelvar::http {

struct TlsFiles {
  std::string certificate;  // PEM, the server's certificate chain
  std::string key;          // PEM, its private key
  std::string client_ca;    // PEM; empty: clients present no certificate
  bool enabled() const { return !certificate.empty(); }
};

// Protocol versions and ciphers of the handshake (GnuTLS priority text):
// the library's usual set, without anything older than TLS 1.2.
inline constexpr const char* kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

enum class TlsPart { kCertificate, kKey, kClientCa };

struct TlsProblem {
  TlsPart part;
  std::string error;  // why; never any of the files' contents
};

// Which of the files cannot serve, and why: a certificate or key that does
// not parse, a key that does not belong to the certificate, a client CA
// with no certificate in it. Nothing when they can.
std::optional<TlsProblem> CheckTls(const TlsFiles& files);

// Makes the handshake of one server session (a gnutls_session_t) require a
// client certificate that the session's trusted CA signed. False when the
// session could not be set so.
bool RequireClientCertificate(void* session);

}  // namespace zelvar::http
