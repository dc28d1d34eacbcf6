#include "http/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace zelvar::http {
namespace {

gnutls_datum_t Datum(const std::string& text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_st* c) const {
    gnutls_certificate_free_credentials(c);
  }
};
struct PrivateKeyFree {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};

TlsProblem Problem(TlsPart part, const char* what, int code) {
  return TlsProblem{part, std::string(what) + ": " + gnutls_strerror(code)};
}

// The number of PEM certificates in `pem`, or a GnuTLS error (< 0).
int CountCertificates(const std::string& pem) {
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  const gnutls_datum_t datum = Datum(pem);
  const int ret = gnutls_x509_crt_list_import2(&list, &count, &datum, GNUTLS_X509_FMT_PEM, 0);
  if (ret < 0) return ret;
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  return static_cast<int>(count);
}

}  // namespace

std::optional<TlsProblem> CheckTls(const TlsFiles& files) {
  if (const int n = CountCertificates(files.certificate); n <= 0) {
    return Problem(TlsPart::kCertificate, "no PEM certificate",
                   n < 0 ? n : GNUTLS_E_BASE64_DECODING_ERROR);
  }
  {
    gnutls_x509_privkey_t raw = nullptr;
    if (const int ret = gnutls_x509_privkey_init(&raw); ret < 0) {
      return Problem(TlsPart::kKey, "cannot check the key", ret);
    }
    std::unique_ptr<gnutls_x509_privkey_int, PrivateKeyFree> key(raw);
    const gnutls_datum_t datum = Datum(files.key);
    if (const int ret =
            gnutls_x509_privkey_import2(key.get(), &datum, GNUTLS_X509_FMT_PEM, nullptr, 0);
        ret < 0) {
      return Problem(TlsPart::kKey, "no PEM private key", ret);
    }
  }
  gnutls_certificate_credentials_t raw = nullptr;
  if (const int ret = gnutls_certificate_allocate_credentials(&raw); ret < 0) {
    return Problem(TlsPart::kCertificate, "cannot check the certificate", ret);
  }
  std::unique_ptr<gnutls_certificate_credentials_st, CredentialsFree> credentials(raw);
  const gnutls_datum_t certificate = Datum(files.certificate);
  const gnutls_datum_t key = Datum(files.key);
  if (const int ret = gnutls_certificate_set_x509_key_mem2(credentials.get(), &certificate, &key,
                                                           GNUTLS_X509_FMT_PEM, nullptr, 0);
      ret < 0) {
    return Problem(TlsPart::kKey,
                   ret == GNUTLS_E_CERTIFICATE_KEY_MISMATCH ? "not the certificate's key"
                                                            : "unusable with the certificate",
                   ret);
  }
  if (!files.client_ca.empty()) {
    if (const int n = CountCertificates(files.client_ca); n <= 0) {
      return Problem(TlsPart::kClientCa, "no PEM certificate",
                     n < 0 ? n : GNUTLS_E_BASE64_DECODING_ERROR);
    }
  }
  return std::nullopt;
}

bool RequireClientCertificate(void* session) {
  if (session == nullptr) return false;
  auto* s = static_cast<gnutls_session_t>(session);
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // Verified within the handshake, which fails unless the chain leads to
  // a trusted CA (no host name: clients are not named).
  gnutls_session_set_verify_cert(s, nullptr, 0);
  return true;
}

}  // namespace zelvar::http
