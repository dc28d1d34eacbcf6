// The API's credentials through the real zelvar binary: the bearer token
// on every route (absent, wrong, right, another scheme), refused before a
// body is read, read from its file's first line, rotated on SIGHUP, and
// never written to the log; HTTPS and client certificates, with
// certificates made by the openssl command and curl as the client; the
// fatal lines for files that cannot serve; the warning for an API open to
// the network without credentials.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "support/eventually.h"
#include "support/log_line.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLineTimeout = 10s;
constexpr const char* kToken = "tok-9f2c7e1d4b";
constexpr const char* kJson = "application/json";

// A definition that builds a proxy (16-byte AES key and IV, 4-byte magic).
// `extra`: more fields, each followed by a comma.
std::string Definition(uint16_t bind_port, const std::string& name = "a",
                       const std::string& extra = "") {
  return "{" + extra + "\"bindPort\":" + std::to_string(bind_port) +
         ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":9,\"name\":\"" + name + "\","
         "\"aesKey\":\"MDEyMzQ1Njc4OWFiY2RlZg==\",\"aesIV\":\"ZmVkY2JhOTg3NjU0MzIxMA==\","
         "\"crcMagic\":\"EjRWeA==\"}";
}

using Headers = std::vector<std::pair<std::string, std::string>>;

class CredentialsE2eTest : public ::testing::Test {
 protected:
  CredentialsE2eTest() {
    watch_ = dir_.Write("watch.env", "roomId=x\n");
    config_ = dir_.path() + "/config";
    std::filesystem::create_directory(config_);
    token_file_ = dir_.Write("token", std::string(kToken) + "\n");
  }

  // zelvar start --api with the environment `env` (and no other
  // credentials); does not wait.
  std::unique_ptr<Process> Launch(const std::vector<std::string>& env,
                                  std::vector<std::string> extra = {},
                                  const std::string& bind = "127.0.0.1") {
    port_ = FreeTcpPort();
    // Only the credentials a case gives, whatever the test's environment.
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const char* name : {"ZELVAR_API_TOKEN_FILE", "ZELVAR_API_TLS_CERT", "ZELVAR_API_TLS_KEY",
                             "ZELVAR_API_TLS_CLIENT_CA"}) {
      argv.insert(argv.end(), {"-u", name});
    }
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {ZelvarBinary(), "start", "--api", "-p", std::to_string(port_), "-b",
                             bind, "-c", config_, "-w", watch_});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv);
  }

  // Launch, and wait for "api started!".
  void Start(const std::vector<std::string>& env, std::vector<std::string> extra = {},
             const std::string& bind = "127.0.0.1") {
    zelvar_ = Launch(env, std::move(extra), bind);
    ASSERT_TRUE(zelvar_->WaitForLineContaining("\"msg\":\"api started!\"", kLineTimeout))
        << zelvar_->Stdout() << zelvar_->Stderr();
  }

  std::string TokenEnv() const { return "ZELVAR_API_TOKEN_FILE=" + token_file_; }

  std::optional<HttpResponse> Call(const std::string& method, const std::string& target,
                                   const Headers& headers, const std::string& body = "") {
    HttpConnection connection(port_);
    if (!connection.connected()) return std::nullopt;
    Headers all = headers;
    if (!body.empty()) all.emplace_back("Content-Type", kJson);
    return connection.Roundtrip(method, target, body, all);
  }

  static Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  static void ExpectUnauthorized(const std::optional<HttpResponse>& r, bool head = false) {
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, head ? "" : "Unauthorized");
    auto challenge = r->headers.find("www-authenticate");
    EXPECT_EQ(challenge == r->headers.end() ? "" : challenge->second, "Bearer");
  }

  // Expects the start with `env` to end with status 1 after the fatal line
  // naming `variable`, before the API started, and with no secret in it.
  void ExpectFatal(const std::vector<std::string>& env, const std::string& variable) {
    auto zelvar = Launch(env);
    EXPECT_EQ(zelvar->Wait(kLineTimeout), 1);
    const std::string out = zelvar->Stdout();
    const std::vector<LogLine> lines = ParseLines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level(), "fatal");
    EXPECT_EQ(lines.back().msg(), "api credentials unusable");
    EXPECT_EQ(lines.back().Str("variable"), variable);
    for (const char* secret : {kToken, "PRIVATE KEY", "api started!"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
  }

  // Sends SIGHUP and waits for the token's reload line (`msg`).
  void Reload(const std::string& msg) {
    const size_t seen = zelvar_->StdoutLines().size();
    zelvar_->Signal(SIGHUP);
    ASSERT_TRUE(zelvar_->WaitForLine(
        [&, n = size_t{0}](const std::string& line) mutable {
          return ++n > seen && line.find("\"msg\":\"" + msg + "\"") != std::string::npos;
        },
        kLineTimeout))
        << zelvar_->Stdout();
  }

  TempDir dir_;
  std::string watch_;
  std::string config_;
  std::string token_file_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> zelvar_;
};

// Each route with no Authorization header, a wrong token, the token under
// another scheme, and the right one: only the probes, the health check and
// the scrape answer without it, and a refused request changes nothing.
TEST_F(CredentialsE2eTest, EveryRouteButTheOpenOnesNeedsTheToken) {
  Start({TokenEnv()});
  const uint16_t port = FreeUdpPort();
  const std::string p = std::to_string(port);
  const Headers refused[] = {
      {},
      Bearer("wrong"),
      Bearer(std::string(kToken) + "x"),
      {{"Authorization", std::string("Basic ") + kToken}},
      {{"Authorization", kToken}},
      {{"X-Token", kToken}},
  };
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    bool open;
    int status;  // with the right token
  };
  const Case cases[] = {
      {"GET", "/healthcheck", "", true, 200},
      {"GET", "/live", "", true, 200},
      {"GET", "/ready", "", true, 200},
      {"GET", "/metrics", "", true, 200},
      {"HEAD", "/healthcheck", "", false, 405},
      {"POST", "/healthcheck", "", false, 405},
      {"GET", "/nothing", "", false, 404},
      {"GET", "/proxy", "", false, 200},  // the list, with credentials only
      {"POST", "/proxy", Definition(port), false, 201},
      {"GET", "/proxy/" + p, "", false, 200},
      {"PUT", "/proxy/" + p, "", false, 405},
      {"DELETE", "/proxy/" + p, "", false, 200},
      {"DELETE", "/proxy/" + p, "", false, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    for (const Headers& headers : refused) {
      const auto r = Call(c.method, c.target, headers, c.body);
      if (c.open) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
      } else {
        ExpectUnauthorized(r, std::string(c.method) == "HEAD");
      }
    }
    // The refused requests did nothing: the right token gets the answer
    // the request gets without credentials configured.
    const auto r = Call(c.method, c.target, Bearer(kToken), c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // The scheme name in another letter case is the same scheme.
  const auto lower =
      Call("GET", "/proxy/" + p, {{"Authorization", std::string("bearer ") + kToken}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 404);
}

// A request without the token is answered before its body is sent.
TEST_F(CredentialsE2eTest, RefusesBeforeTheBodyIsRead) {
  Start({TokenEnv()});
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.SendRaw(
      "POST /proxy HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: 500000\r\n\r\n"));
  ExpectUnauthorized(connection.Read());
  EXPECT_TRUE(connection.ClosedByPeer(5s));
}

// With credentials, GET /proxy lists the running proxies by bind port,
// without key material, with their sessions now.
TEST_F(CredentialsE2eTest, ListsTheRunningProxiesWithTheToken) {
  Start({TokenEnv()});
  const uint16_t a = FreeUdpPort();
  const uint16_t b = FreeUdpPort();
  // Sessions last a minute without traffic.
  const std::string timeout = "\"clientTimeout\":60000,";
  ASSERT_EQ(
      Call("POST", "/proxy", Bearer(kToken), Definition(b, "b<&>", timeout + "\"loops\":2,"))
          ->status,
      201);
  ASSERT_EQ(Call("POST", "/proxy", Bearer(kToken), Definition(a, "a", timeout))->status, 201);
  // A definition that does not build is stored but does not run.
  const uint16_t broken = FreeUdpPort();
  std::string no_keys = "{\"bindPort\":" + std::to_string(broken) +
                        ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":9,\"name\":\"x\"}";
  ASSERT_EQ(Call("POST", "/proxy", Bearer(kToken), no_keys)->status, 409);

  UdpSocket client;
  ASSERT_TRUE(client.SendTo("hello", "127.0.0.1", a));
  auto entry = [](uint16_t port, const std::string& name, const std::string& loops,
                  int sessions) {
    return "{\"bindPort\":" + std::to_string(port) + ",\"name\":\"" + name +
           "\",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":9" + loops +
           ",\"sessions\":" + std::to_string(sessions) + "}";
  };
  // Sorted by port: the ports the tests draw need not come in rising order.
  const std::string entry_a = entry(a, "a", "", 1);
  const std::string entry_b = entry(b, "b\\u003c\\u0026\\u003e", ",\"loops\":2", 0);
  const std::string want =
      "[" + (a < b ? entry_a + "," + entry_b : entry_b + "," + entry_a) + "]";
  std::optional<HttpResponse> r;
  EXPECT_TRUE(Eventually([&] {
    r = Call("GET", "/proxy", Bearer(kToken));
    return r && r->body == want;
  }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, want);
  EXPECT_EQ(r->headers["content-type"], "application/json; charset=utf-8");
  ExpectUnauthorized(Call("GET", "/proxy", {}));
}

// The token is the file's first line without trailing white space; leading
// white space and later lines are not trimmed into it.
TEST_F(CredentialsE2eTest, TheTokenIsTheFirstLineWithoutTrailingWhiteSpace) {
  dir_.Write("token", std::string(kToken) + " \t\r\nsecond line\n");
  Start({TokenEnv()});
  const std::string target = "/proxy/1";
  struct Case {
    std::string token;
    int status;
  };
  const Case cases[] = {
      {kToken, 404},
      // Trailing white space in the header is no part of its value.
      {std::string(kToken) + " \t", 404},
      {std::string(kToken) + " second line", 401},
      {"second line", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const auto r = Call("GET", target, {{"Authorization", "Bearer " + c.token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

// SIGHUP reads the token again; a file that cannot be read then keeps the
// token in use. Definitions from --configString do not stop it.
TEST_F(CredentialsE2eTest, SighupRotatesTheToken) {
  Start({TokenEnv()}, {"-C", "{\"proxyConfigs\":[]}"});
  auto status = [&](const std::string& token) {
    const auto r = Call("GET", "/proxy/1", Bearer(token));
    return r ? r->status : 0;
  };
  ASSERT_EQ(status(kToken), 404);

  ASSERT_TRUE(dir_.Replace("token", "rotated-2\n"));
  Reload("api token reloaded");
  EXPECT_EQ(status(kToken), 401);
  EXPECT_EQ(status("rotated-2"), 404);

  // Unreadable (gone), then empty: the rotated token stays, each time with
  // a warn line that names the variable.
  std::filesystem::remove(token_file_);
  Reload("api token not reloaded, the old one stays");
  ASSERT_TRUE(dir_.Replace("token", " \n"));
  Reload("api token not reloaded, the old one stays");
  EXPECT_EQ(status("rotated-2"), 404);
  EXPECT_EQ(status(""), 401);
  int warnings = 0;
  for (const LogLine& line : ParseLines(zelvar_->Stdout())) {
    if (line.msg() != "api token not reloaded, the old one stays") continue;
    ++warnings;
    EXPECT_EQ(line.level(), "warn");
    EXPECT_EQ(line.Str("variable"), "ZELVAR_API_TOKEN_FILE");
    EXPECT_EQ(line.Str("path"), token_file_);
  }
  EXPECT_EQ(warnings, 2);
}

// No token, right or wrong, old or new, reaches the log or standard error,
// whatever the requests and reloads, at debug level.
TEST_F(CredentialsE2eTest, NoTokenInTheLog) {
  const std::string rotated = "rot-5a61b0c3";
  const std::string wrong = std::string(kToken).substr(0, 8) + "zz";
  Start({TokenEnv()}, {"--debug"});
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const uint16_t port = FreeUdpPort();
  const std::string p = std::to_string(port);
  const Case cases[] = {
      {"the right token", [&] { (void)Call("GET", "/proxy/" + p, Bearer(kToken)); }},
      {"a wrong token", [&] { (void)Call("GET", "/proxy/" + p, Bearer(wrong)); }},
      {"the token as Basic",
       [&] {
         (void)Call("GET", "/proxy/" + p, {{"Authorization", std::string("Basic ") + kToken}});
       }},
      {"an addition with the token",
       [&] {
         (void)Call("POST", "/proxy", Bearer(kToken), Definition(port));
       }},
      {"a rotation",
       [&] {
         ASSERT_TRUE(dir_.Replace("token", rotated + "\n"));
         Reload("api token reloaded");
       }},
      {"the old token after a rotation", [&] { (void)Call("GET", "/proxy/" + p, Bearer(kToken)); }},
      {"a failed reload",
       [&] {
         std::filesystem::remove(token_file_);
         Reload("api token not reloaded, the old one stays");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    for (const std::string& secret : {std::string(kToken), rotated, wrong}) {
      EXPECT_EQ(zelvar_->Stdout().find(secret), std::string::npos) << secret;
      EXPECT_EQ(zelvar_->Stderr().find(secret), std::string::npos) << secret;
    }
  }
}

// Credentials that cannot serve end the process at start with a fatal line
// that names the variable; the file's content is never in it.
TEST_F(CredentialsE2eTest, UnusableFilesAreFatalAndNamed) {
  const std::string empty = dir_.Write("empty", "");
  const std::string blank = dir_.Write("blank", " \t\n" + std::string(kToken) + "\n");
  const std::string not_pem = dir_.Write("not.pem", std::string(kToken) + "\n");
  const std::string missing = dir_.path() + "/missing";
  struct Case {
    std::vector<std::string> env;
    const char* variable;
  };
  const Case cases[] = {
      {{"ZELVAR_API_TOKEN_FILE=" + missing}, "ZELVAR_API_TOKEN_FILE"},
      {{"ZELVAR_API_TOKEN_FILE=" + empty}, "ZELVAR_API_TOKEN_FILE"},
      {{"ZELVAR_API_TOKEN_FILE=" + blank}, "ZELVAR_API_TOKEN_FILE"},
      {{"ZELVAR_API_TOKEN_FILE=" + dir_.path()}, "ZELVAR_API_TOKEN_FILE"},  // a directory
      {{"ZELVAR_API_TOKEN_FILE="}, "ZELVAR_API_TOKEN_FILE"},
      {{"ZELVAR_API_TLS_CERT=" + not_pem}, "ZELVAR_API_TLS_KEY"},
      {{"ZELVAR_API_TLS_KEY=" + not_pem}, "ZELVAR_API_TLS_CERT"},
      {{"ZELVAR_API_TLS_CLIENT_CA=" + not_pem}, "ZELVAR_API_TLS_CLIENT_CA"},
      {{"ZELVAR_API_TLS_CERT=" + not_pem, "ZELVAR_API_TLS_KEY=" + not_pem},
       "ZELVAR_API_TLS_CERT"},
      {{"ZELVAR_API_TLS_CERT=" + missing, "ZELVAR_API_TLS_KEY=" + not_pem},
       "ZELVAR_API_TLS_CERT"},
      {{"ZELVAR_API_PROBE_PORT=0"}, "ZELVAR_API_PROBE_PORT"},
      {{"ZELVAR_API_PROBE_PORT=65536"}, "ZELVAR_API_PROBE_PORT"},
      {{"ZELVAR_API_PROBE_PORT=80a"}, "ZELVAR_API_PROBE_PORT"},
      {{"ZELVAR_API_PROBE_PORT="}, "ZELVAR_API_PROBE_PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    ExpectFatal(c.env, c.variable);
  }
}

// The warning for an API that anyone on the network may use.
TEST_F(CredentialsE2eTest, WarnsOfAnApiOpenToTheNetwork) {
  struct Case {
    std::string bind;
    bool token;
    bool warned;
  };
  const Case cases[] = {
      {"0.0.0.0", false, true},
      {"", false, true},
      {"0.0.0.0", true, false},
      {"127.0.0.1", false, false},
      {"127.0.0.2", false, false},
      {"localhost", false, false},
      {"[::1]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind + (c.token ? " with a token" : ""));
    Start(c.token ? std::vector<std::string>{TokenEnv()} : std::vector<std::string>{}, {},
          c.bind);
    int warnings = 0;
    for (const LogLine& line : ParseLines(zelvar_->Stdout())) {
      if (line.msg() != "api open to the network without credentials") continue;
      ++warnings;
      EXPECT_EQ(line.level(), "warn");
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0);
    zelvar_.reset();
  }
}

// Certificates for the HTTPS tests, made once: a CA, the server's
// certificate for 127.0.0.1 and a client's, both signed by it, and a
// client certificate of another CA.
class Certificates {
 public:
  Certificates() {
    ok_ = Make("ca", "", "") && Make("server", "ca", "subjectAltName=IP:127.0.0.1") &&
          Make("client", "ca", "") && Make("other-ca", "", "") && Make("other", "other-ca", "");
  }
  bool ok() const { return ok_; }
  std::string Pem(const std::string& name) const { return dir_.path() + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_.path() + "/" + name + ".key"; }

 private:
  // A key and a certificate for CN=`name`, self-signed when `ca` is empty.
  bool Make(const std::string& name, const std::string& ca, const std::string& extension) {
    const std::string subject = "/CN=" + name;
    if (ca.empty()) {
      return Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Key(name), "-out",
                  Pem(name), "-days", "2", "-subj", subject}, 30s)
                 .status == 0;
    }
    const std::string request = dir_.path() + "/" + name + ".csr";
    if (Run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", Key(name), "-out", request, "-subj", subject}, 30s)
            .status != 0) {
      return false;
    }
    std::vector<std::string> sign = {"/usr/bin/openssl", "x509", "-req", "-in", request,
                                     "-CA", Pem(ca), "-CAkey", Key(ca), "-CAcreateserial",
                                     "-out", Pem(name), "-days", "2"};
    if (!extension.empty()) {
      sign.insert(sign.end(), {"-extfile", dir_.Write(name + ".ext", extension + "\n")});
    }
    return Run(sign, 30s).status == 0;
  }

  TempDir dir_;
  bool ok_ = false;
};

class TlsE2eTest : public CredentialsE2eTest {
 protected:
  static void SetUpTestSuite() { certificates_ = new Certificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certificates_->ok()) << "openssl could not make them"; }

  std::vector<std::string> TlsEnv(bool client_ca) const {
    const Certificates& c = *certificates_;
    std::vector<std::string> env = {"ZELVAR_API_TLS_CERT=" + c.Pem("server"),
                                    "ZELVAR_API_TLS_KEY=" + c.Key("server"), TokenEnv()};
    if (client_ca) env.push_back("ZELVAR_API_TLS_CLIENT_CA=" + c.Pem("ca"));
    return env;
  }

  // The status curl got for `target` over HTTPS, with `options` added; 0
  // when it got no answer.
  int Curl(const std::string& target, const std::vector<std::string>& options) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "10", "--cacert", certificates_->Pem("ca")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port_) + target);
    const RunResult r = testing::Run(argv, 20s);
    return r.status == 0 ? std::stoi(r.out) : 0;
  }

  std::vector<std::string> ClientCertificate(const std::string& name) const {
    return {"--cert", certificates_->Pem(name), "--key", certificates_->Key(name)};
  }

  static Certificates* certificates_;
};

Certificates* TlsE2eTest::certificates_ = nullptr;

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kTls12 = {"--tlsv1.2", "--tls-max", "1.2"};
const std::vector<std::string> kTls13 = {"--tlsv1.3"};
// The client would refuse TLS 1.1 itself at its default security level.
const std::vector<std::string> kTls11 = {"--tlsv1.1", "--tls-max", "1.1", "--ciphers",
                                         "DEFAULT@SECLEVEL=0"};

// HTTPS with TLS 1.2 and 1.3, the token on top; TLS 1.1 and plain HTTP on
// the same port get no answer.
TEST_F(TlsE2eTest, ServesHttpsFromTls12On) {
  Start(TlsEnv(false));
  const std::vector<std::string> token = {"-H", std::string("Authorization: Bearer ") + kToken};
  EXPECT_EQ(Curl("/live", kTls12), 200);
  EXPECT_EQ(Curl("/live", kTls13), 200);
  EXPECT_EQ(Curl("/proxy/1", Join(kTls13, token)), 404);
  EXPECT_EQ(Curl("/proxy/1", kTls13), 401);
  EXPECT_EQ(Curl("/live", kTls11), 0);

  HttpConnection plain(port_);
  ASSERT_TRUE(plain.SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(plain.Read(5s));
  EXPECT_TRUE(plain.ClosedByPeer(5s));
}

// With a client CA, only clients with a certificate it signed complete the
// handshake, under TLS 1.2 and 1.3 alike; a refused client's request is
// never served.
TEST_F(TlsE2eTest, RequiresAClientCertificateOfTheCa) {
  Start(TlsEnv(true));
  const uint16_t port = FreeUdpPort();
  const std::string p = std::to_string(port);
  const std::vector<std::string> add = {
      "-X", "POST", "-H", "Content-Type: application/json", "-H",
      std::string("Authorization: Bearer ") + kToken, "--data",
      Definition(port)};
  struct Case {
    const char* what;
    std::vector<std::string> certificate;
    bool served;
  };
  const Case cases[] = {
      {"a certificate of the CA", ClientCertificate("client"), true},
      {"no certificate", {}, false},
      {"a certificate of another CA", ClientCertificate("other"), false},
      {"the CA's own certificate", ClientCertificate("other-ca"), false},
  };
  for (const Case& c : cases) {
    for (const auto* version : {&kTls12, &kTls13}) {
      SCOPED_TRACE(std::string(c.what) + (version == &kTls12 ? " over TLS 1.2" : " over TLS 1.3"));
      EXPECT_EQ(Curl("/live", Join(*version, c.certificate)), c.served ? 200 : 0);
      if (!c.served) {
        EXPECT_EQ(Curl("/proxy", Join(Join(*version, c.certificate), add)), 0);
      }
    }
  }
  // None of the refused additions got through.
  EXPECT_EQ(Curl("/proxy/" + p, Join(ClientCertificate("client"),
                                     {"-H", std::string("Authorization: Bearer ") + kToken})),
            404);
}

// Under client certificates, the probes an orchestrator sends without one
// are answered on a port of their own, plain HTTP, which serves nothing
// else.
TEST_F(TlsE2eTest, ProbesHaveAPortOfTheirOwn) {
  const uint16_t probe_port = FreeTcpPort();
  std::vector<std::string> env = TlsEnv(true);
  env.push_back("ZELVAR_API_PROBE_PORT=" + std::to_string(probe_port));
  Start(env);
  ASSERT_TRUE(zelvar_->WaitForLineContaining("\"msg\":\"api probes started\"", kLineTimeout));
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/live", 200},    {"GET", "/ready", 200},    {"GET", "/healthcheck", 200},
      {"HEAD", "/live", 405},   {"GET", "/metrics", 404},  {"GET", "/proxy", 404},
      {"GET", "/proxy/1", 404}, {"POST", "/proxy", 404},   {"DELETE", "/proxy/1", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpConnection connection(probe_port);
    const auto r = connection.Roundtrip(c.method, c.target, "", Bearer(kToken));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // The API's own port still takes no client without a certificate.
  EXPECT_EQ(Curl("/live", {}), 0);
  EXPECT_EQ(Curl("/live", ClientCertificate("client")), 200);
}

// Files that do not fit together are fatal at start, naming the variable.
TEST_F(TlsE2eTest, MismatchedFilesAreFatalAndNamed) {
  const Certificates& c = *certificates_;
  struct Case {
    std::vector<std::string> env;
    const char* variable;
  };
  const Case cases[] = {
      {{"ZELVAR_API_TLS_CERT=" + c.Pem("server"), "ZELVAR_API_TLS_KEY=" + c.Key("client")},
       "ZELVAR_API_TLS_KEY"},
      {{"ZELVAR_API_TLS_CERT=" + c.Key("server"), "ZELVAR_API_TLS_KEY=" + c.Key("server")},
       "ZELVAR_API_TLS_CERT"},
      {{"ZELVAR_API_TLS_CERT=" + c.Pem("server"), "ZELVAR_API_TLS_KEY=" + c.Pem("server")},
       "ZELVAR_API_TLS_KEY"},
      {{"ZELVAR_API_TLS_CERT=" + c.Pem("server"), "ZELVAR_API_TLS_KEY=" + c.Key("server"),
        "ZELVAR_API_TLS_CLIENT_CA=" + c.Key("ca")},
       "ZELVAR_API_TLS_CLIENT_CA"},
      {{"ZELVAR_API_TLS_CERT=" + c.Pem("server"), "ZELVAR_API_TLS_KEY=" + c.Key("server"),
        "ZELVAR_API_TLS_CLIENT_CA=" + dir_.path() + "/missing"},
       "ZELVAR_API_TLS_CLIENT_CA"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.env.back());
    ExpectFatal(k.env, k.variable);
  }
}

}  // namespace
}  // namespace zelvar::testing
