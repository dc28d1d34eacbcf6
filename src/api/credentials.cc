/*
 * Turns environment variables into the API's token, TLS files and probe port, and ends the process
 * through one fatal helper when a setting cannot be used. Load settles which TLS variables go
 * together before it opens a PEM file, then has http::CheckTls judge the texts as a set.
 * ReloadToken reads again the path that Load kept in tokenFile and puts the result into the shared
 * BearerToken, so copies of the credentials see the new token too.
 */
#include "api/credentials.h"

#include <string.h>

#include <cstdlib>
#include <string_view>

#include "ini/read_file.h"

namespace zelvar::api {
namespace {

// A token is one line; a file much larger is not a token file.
constexpr size_t kMaxTokenFileBytes = 64 * 1024;
// Certificate chains and keys in PEM are a few KiB.
constexpr size_t kMaxPemFileBytes = 1 << 20;

// Holds '\r' so that a token file with CRLF line ends gives the same token as one with LF.
constexpr std::string_view kTrailingSpace = " \t\r\n\v\f";

// The token of a token file: its first line without trailing white space.
Status ReadToken(const std::string& path, std::string* token) {
  // "abc \r\nxyz" is cut to "abc \r", then to "abc"; leading spaces stay part of the token.
  // `token` is written on success only.
  std::string text;
  Status read = ini::ReadFile(path, kMaxTokenFileBytes, &text);
  if (read.ok()) {
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    const size_t end = line.find_last_not_of(kTrailingSpace);
    line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
    if (line.empty()) {
      read = Status::Error("the first line holds no token");
    } else {
      token->assign(line);
    }
  }
  // Wipes the clear text on the failing paths too. It must come after the assign, since `line`
  // points into this buffer.
  explicit_bzero(text.data(), text.size());
  return read;
}

// The value of a variable; false when it is not set.
bool Variable(const char* name, std::string* value) {
  // A variable set to the empty text still counts as set, which lets callers refuse it instead of
  // taking it for absent.
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  value->assign(text);
  return true;
}

// Callers rely on this never returning: they have no return after it, and the cases of Load's
// switch have no break.
[[noreturn]] void Unusable(const log::Logger& logger, const char* variable,
                           const std::string& path, const std::string& error) {
  logger.Fatal("api credentials unusable",
               {log::Str("variable", variable), log::Str("path", path), log::Err(error)});
}

// The file a variable names, read whole; fatal when it cannot be.
std::string ReadNamedFile(const log::Logger& logger, const char* variable,
                          const std::string& path) {
  if (path.empty()) Unusable(logger, variable, path, "the variable is empty");
  std::string text;
  if (Status read = ini::ReadFile(path, kMaxPemFileBytes, &text); !read.ok()) {
    Unusable(logger, variable, path, read.message());
  }
  return text;
}

}  // namespace

ApiCredentials ApiCredentials::Load(const log::Logger& logger, int64_t apiPort) {
  ApiCredentials credentials;
  if (Variable(kTokenFileVariable, &credentials.tokenFile)) {
    const std::string& path = credentials.tokenFile;
    if (path.empty()) Unusable(logger, kTokenFileVariable, path, "the variable is empty");
    std::string token;
    if (Status read = ReadToken(path, &token); !read.ok()) {
      Unusable(logger, kTokenFileVariable, path, read.message());
    }
    credentials.token = std::make_shared<http::BearerToken>(token);
    explicit_bzero(token.data(), token.size());
  }

  std::string cert, key, ca;
  const bool hasCert = Variable(kTlsCertVariable, &cert);
  const bool hasKey = Variable(kTlsKeyVariable, &key);
  const bool hasCa = Variable(kTlsClientCaVariable, &ca);
  // One of the pair alone is fatal, and the variable logged is the absent one, hence the empty
  // path.
  if (hasCert != hasKey) {
    const char* missing = hasCert ? kTlsKeyVariable : kTlsCertVariable;
    Unusable(logger, missing, "",
             std::string("not set; ") + kTlsCertVariable + " and " + kTlsKeyVariable +
                 " go together");
  }
  if (hasCa && !hasCert) {
    Unusable(logger, kTlsClientCaVariable, ca,
             std::string("client certificates need ") + kTlsCertVariable + " and " +
                 kTlsKeyVariable);
  }
  if (hasCert) {
    http::TlsFiles& tls = credentials.tls;
    tls.certificate = ReadNamedFile(logger, kTlsCertVariable, cert);
    tls.key = ReadNamedFile(logger, kTlsKeyVariable, key);
    if (hasCa) tls.client_ca = ReadNamedFile(logger, kTlsClientCaVariable, ca);
    // Each part maps back to the variable and path it was read from, so the log names the file to
    // look at.
    if (auto problem = http::CheckTls(tls)) {
      switch (problem->part) {
        case http::TlsPart::kCertificate:
          Unusable(logger, kTlsCertVariable, cert, problem->error);
        case http::TlsPart::kKey:
          Unusable(logger, kTlsKeyVariable, key, problem->error);
        case http::TlsPart::kClientCa:
          Unusable(logger, kTlsClientCaVariable, ca, problem->error);
      }
    }
  }
  if (std::string port; Variable(kProbePortVariable, &port)) {
    int64_t value = 0;
    for (char c : port) {
      // Testing the bound before the next digit keeps the number small: it never passes 65535 * 10
      // + 9, however long the text. "999999" stops at its sixth digit with 0, while "65536" leaves
      // the loop whole; the range check below refuses both, and the empty text as well.
      if (c < '0' || c > '9' || value > 65535) {
        value = 0;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
      Unusable(logger, kProbePortVariable, "", "not a port from 1 to 65535");
    }
    if (value == apiPort) Unusable(logger, kProbePortVariable, "", "the API's own port");
    credentials.probePort = value;
  }
  return credentials;
}

void ApiCredentials::ReloadToken(const log::Logger& logger) const {
  // A process started without a token stays without one: only Load creates the BearerToken.
  if (token == nullptr) return;
  std::string fresh;
  if (Status read = ReadToken(tokenFile, &fresh); !read.ok()) {
    logger.Warn("api token not reloaded, the old one stays",
                {log::Str("variable", kTokenFileVariable), log::Str("path", tokenFile),
                 log::Err(read.message())});
    return;
  }
  // Replaces the value inside the shared object, not the pointer, which is why a const method can
  // do it.
  token->Set(fresh);
  explicit_bzero(fresh.data(), fresh.size());
  logger.Info("api token reloaded",
              {log::Str("variable", kTokenFileVariable), log::Str("path", tokenFile)});
}

}  // namespace zelvar::api
