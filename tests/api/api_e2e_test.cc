// The management API of the real zelvar binary over HTTP: every route and
// failure answer, binding over the wire, the add/get/delete lifecycle with
// the Manager's defaults, definitions that fail to build, the listener's
// address and port, thousands of connections held open, and relaying
// through a proxy that was added at run time.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "http/http_client.h"
#include "support/log_line.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLineTimeout = 10s;
constexpr const char* kJson = "application/json";
constexpr const char* kXml = "application/xml";
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJsonReply = "application/json; charset=utf-8";

// Key material that builds a proxy: 16-byte AES key and IV, 4-byte magic.
constexpr const char* kAesKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr const char* kAesIV = "ZmVkY2JhOTg3NjU0MzIxMA==";
constexpr const char* kCrcKey = "a2V5";
constexpr const char* kCrcMagic = "EjRWeA==";
constexpr const char* kUdprandkey = "cmFuZA==";

std::string KeyMaterialJson() {
  return std::string(",\"aesKey\":\"") + kAesKey + "\",\"aesIV\":\"" + kAesIV +
         "\",\"crcKey\":\"" + kCrcKey + "\",\"crcMagic\":\"" + kCrcMagic + "\",\"udprandkey\":\"" +
         kUdprandkey + "\"";
}

// A complete definition without the three durations.
std::string Definition(uint16_t bind_port, uint16_t upstream_port, const std::string& name) {
  return "{\"bindPort\":" + std::to_string(bind_port) +
         ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":" + std::to_string(upstream_port) +
         ",\"name\":\"" + name + "\"" + KeyMaterialJson() + "}";
}

class ApiE2eTest : public ::testing::Test {
 protected:
  ApiE2eTest() {
    watch_ = dir_.Write("watch.env", "roomId=x\n");
    config_ = dir_.path() + "/config";
    std::filesystem::create_directory(config_);
  }

  // Starts "zelvar start --api" on a free port (or `port`) and waits for
  // "api started!".
  // `shell`, when given, runs the binary through "sh -c <shell> zelvar <args>".
  void Start(std::vector<std::string> extra = {}, uint16_t port = 0,
             const std::string& bind = "127.0.0.1", const std::string& shell = "") {
    port_ = port != 0 ? port : FreeTcpPort();
    std::vector<std::string> argv = {ZelvarBinary(), "start", "--api", "-p", std::to_string(port_),
                                     "-b", bind, "-c", config_, "-w", watch_};
    if (!shell.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", shell});
    argv.insert(argv.end(), extra.begin(), extra.end());
    zelvar_ = std::make_unique<Process>(argv);
    auto started = zelvar_->WaitForLineContaining("\"msg\":\"api started!\"", kLineTimeout);
    ASSERT_TRUE(started) << zelvar_->Stdout() << zelvar_->Stderr();
  }

  std::optional<HttpResponse> Call(const std::string& method, const std::string& target,
                                   const std::string& content_type = "",
                                   const std::string& body = "",
                                   const std::string& ip = "127.0.0.1") {
    HttpConnection connection(port_, ip);
    if (!connection.connected()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return connection.Roundtrip(method, target, body, headers);
  }

  // Expects status, body and Content-Type ("" for none) of one answer.
  void Expect(const std::optional<HttpResponse>& r, int status, const std::string& body,
              const std::string& content_type = kText) {
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
    auto type = r->headers.find("content-type");
    EXPECT_EQ(type == r->headers.end() ? "" : type->second, content_type);
  }

  TempDir dir_;
  std::string watch_;
  std::string config_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> zelvar_;
};

TEST_F(ApiE2eTest, RoutesAndTheirFailureAnswers) {
  Start();
  struct Case {
    const char* method;
    const char* target;
    const char* content_type;
    const char* body;
    int status;
    const char* reply;
    const char* reply_type;
    const char* allow = "";  // the Allow header of a 405
  };
  const Case cases[] = {
      {"GET", "/healthcheck", "", "", 200, "OK", kText},
      {"GET", "/healthcheck?probe=1&x", "", "", 200, "OK", kText},
      {"HEAD", "/healthcheck", "", "", 405, "", "", "GET"},
      {"OPTIONS", "/healthcheck", "", "", 405, "Method Not Allowed", kText, "GET"},
      {"GET", "/proxy", "", "", 405, "Method Not Allowed", kText, "POST"},
      {"PUT", "/proxy", kJson, "{}", 405, "Method Not Allowed", kText, "POST"},
      {"POST", "/proxy/5000", kJson, "{}", 405, "Method Not Allowed", kText, "GET, DELETE"},
      {"PUT", "/proxy/5000", "", "", 405, "Method Not Allowed", kText, "GET, DELETE"},
      {"HEAD", "/proxy/5000", "", "", 405, "", "", "GET, DELETE"},
      {"GET", "/healthcheck/", "", "", 404, "Not Found", kText},
      {"GET", "/proxy/", "", "", 404, "Not Found", kText},
      {"DELETE", "/proxy/", "", "", 404, "Not Found", kText},
      {"GET", "/proxy/5000/", "", "", 404, "Not Found", kText},
      {"GET", "/nothing", "", "", 404, "Not Found", kText},
      {"HEAD", "/nothing", "", "", 404, "", ""},
      {"GET", "/proxy/5000", "", "", 404, "Not Found", kText},
      {"DELETE", "/proxy/5000", "", "", 404, "Not Found", kText},
      {"POST", "/proxy", "", "{}", 415, "Unsupported Media Type", kText},
      {"POST", "/proxy", "Application/JSON", "{}", 415, "Unsupported Media Type", kText},
      {"POST", "/proxy", "text/plain", "{}", 415, "Unsupported Media Type", kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = Call(c.method, c.target, c.content_type, c.body);
    Expect(r, c.status, c.reply, c.reply_type);
    if (!r) continue;
    auto allow = r->headers.find("allow");
    EXPECT_EQ(allow == r->headers.end() ? "" : allow->second, c.allow);
  }
}

TEST_F(ApiE2eTest, BindingAndValidationAnswers) {
  Start();
  const std::string multipart_type = "multipart/form-data; boundary=bb";
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"/proxy", kJson, "", 400, "EOF"},
      {"/proxy", "application/json; charset=utf-8", R"({"bindPort":"5000"})", 400,
       "unmarshal type error: expected=int, got=string, offset=18"},
      {"/proxy", kJson, R"({"bindPort":5000,)", 400, "unexpected EOF"},
      {"/proxy", kJson, R"({"bindPort":})", 400,
       "syntax error: offset=13, error=invalid character '}' looking for beginning of value"},
      {"/proxy", kXml, "<x><BindPort>x</BindPort></x>", 400, "parsing \"x\": invalid syntax"},
      {"/proxy", kXml, "<x>", 400, "syntax error: line=1, error=no element found"},
      {"/proxy", kForm, "BindPort=abc", 400, "parsing \"abc\": invalid syntax"},
      {"/proxy?Name=%zz", kForm, "BindPort=1", 400, "invalid URL escape \"%zz\""},
      {"/proxy", multipart_type, "--bb\r\nContent-Disposition: form-data; name=\"Name\"\r\n\r\nx",
       400, "multipart: malformed body"},
      // The four required fields, first missing one wins.
      {"/proxy", kJson, R"({"upstreamPort":1,"upstreamAddress":"h","name":"n"})", 422,
       "bindPort required"},
      {"/proxy", kJson, "{}", 422, "bindPort required"},
      {"/proxy", kJson, "null", 422, "bindPort required"},
      {"/proxy", kJson, R"({"bindPort":1})", 422, "upstreamPort required"},
      {"/proxy", kJson, R"({"bindPort":1,"upstreamPort":2})", 422, "upstreamAddress required"},
      {"/proxy", kJson, R"({"bindPort":1,"upstreamPort":2,"upstreamAddress":"h"})", 422,
       "name required"},
      {"/proxy", kXml, "<x><BindPort>1</BindPort><UpstreamPort>2</UpstreamPort></x>", 422,
       "upstreamAddress required"},
      {"/proxy?UpstreamPort=2", kForm, "BindPort=1&UpstreamAddress=h", 422, "name required"},
      // Ports out of range, named like the other fields.
      {"/proxy", kJson, R"({"bindPort":70000,"upstreamPort":9,"upstreamAddress":"h","name":"n"})",
       422, "bindPort: must be 65535 or less"},
      {"/proxy", kJson, R"({"bindPort":-3,"upstreamPort":9,"upstreamAddress":"h","name":"n"})",
       422, "bindPort: must be 0 or more"},
      {"/proxy", kJson, R"({"bindPort":9,"upstreamPort":99999,"upstreamAddress":"h","name":"n"})",
       422, "upstreamPort: must be 65535 or less"},
      {"/proxy", kJson, R"({"bindPort":-5,"upstreamPort":70000,"upstreamAddress":"h","name":"n"})",
       422, "bindPort: must be 0 or more"},
      {"/proxy", kForm, "BindPort=1&UpstreamPort=-1&UpstreamAddress=h&Name=n", 422,
       "upstreamPort: must be 0 or more"},
      {"/proxy", kXml,
       "<x><BindPort>65536</BindPort><UpstreamPort>1</UpstreamPort>"
       "<UpstreamAddress>h</UpstreamAddress><Name>n</Name></x>",
       422, "bindPort: must be 65535 or less"},
      // The last ports and blank texts pass the checks; the Manager then
      // refuses a definition without key material.
      {"/proxy", kJson,
       R"({"bindPort":65535,"upstreamPort":65535,"upstreamAddress":" ","name":" "})", 409,
       "some proxy might already be listening on port 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.target + " " + c.body);
    Expect(Call("POST", c.target, c.content_type, c.body), c.status, c.reply);
  }

  // A body above 1 MiB is refused on its announced length, unread.
  HttpConnection big(port_);
  ASSERT_TRUE(big.SendRaw("POST /proxy HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 1048577\r\n\r\n{\"bindPort\":"));
  Expect(big.Read(), 413, "Request Entity Too Large");
}

TEST_F(ApiE2eTest, AddGetDuplicateDeleteAndAddAgain) {
  Start({"-t", "2500", "-T", "45000"});
  const uint16_t port = FreeUdpPort();
  const std::string p = std::to_string(port);
  // The answer for the definition below, with the three durations given.
  auto reply = [&](int64_t client_timeout, int64_t resolve_ttl, int64_t heartbeat) {
    return "{\"bindPort\":" + p + ",\"clientTimeout\":" + std::to_string(client_timeout) +
           ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":9,"
           "\"name\":\"edge \\u003c\\u0026\\u003e\",\"resolveTTL\":" +
           std::to_string(resolve_ttl) + ",\"aesKey\":\"" + kAesKey + "\",\"aesIV\":\"" + kAesIV +
           "\",\"crcKey\":\"" + kCrcKey + "\",\"crcMagic\":\"" + kCrcMagic +
           "\",\"udprandkey\":\"" + kUdprandkey +
           "\",\"vexloHeartbeatInterval\":" + std::to_string(heartbeat) + "}";
  };
  const std::string bound = reply(0, 0, 0);
  const std::string stored = reply(2500, 45000, -1);
  const std::string definition = Definition(port, 9, "edge <&>");

  // 201 shows the record as bound, a GET the Manager's copy with defaults.
  Expect(Call("POST", "/proxy", kJson, definition), 201, bound, kJsonReply);
  Expect(Call("GET", "/proxy/" + p), 200, stored, kJsonReply);
  Expect(Call("GET", "/proxy/" + p + "?x=1"), 200, stored, kJsonReply);
  Expect(Call("GET", "/proxy/0" + p), 404, "Not Found");
  Expect(Call("GET", "/proxy/%3" + p), 404, "Not Found");  // %3X: the escape of digit X
  Expect(Call("POST", "/proxy", kJson, definition), 409,
         "some proxy might already be listening on port " + p);
  Expect(Call("DELETE", "/proxy/" + p), 200, "OK");
  Expect(Call("DELETE", "/proxy/" + p), 404, "Not Found");
  Expect(Call("GET", "/proxy/" + p), 404, "Not Found");
  Expect(Call("POST", "/proxy", kJson, definition), 201, bound, kJsonReply);
  Expect(Call("GET", "/proxy/" + p), 200, stored, kJsonReply);
}

// The optional limits: an invalid one is refused with 422 naming the field,
// through every body encoding; valid ones are stored and answered back.
TEST_F(ApiE2eTest, AdmissionLimitsAreCheckedByName) {
  Start();
  const uint16_t port = FreeUdpPort();
  const std::string p = std::to_string(port);
  const std::string base = Definition(port, 9, "limits");
  auto with = [&](const std::string& fields) {
    return base.substr(0, base.size() - 1) + "," + fields + "}";
  };
  const std::string required = "BindPort=" + p + "&UpstreamAddress=h&UpstreamPort=9&Name=n";
  struct Case {
    std::string content_type;
    std::string body;
    std::string reply;
  } cases[] = {
      {kJson, with(R"("maxClients":-1)"), "maxClients: must be 0 or more"},
      {kJson, with(R"("clientRate":"10")"), "clientRate: must be a whole number"},
      {kJson, with(R"("newClientsPerSecond":2.5)"), "newClientsPerSecond: must be a whole number"},
      {kJson, with(R"("maxQueueDelay":-20)"), "maxQueueDelay: must be 0 or more"},
      {kJson, with(R"("MAXQUEUEDELAY":"20")"), "maxQueueDelay: must be a whole number"},
      {kJson, with(R"("allowSources":"10.0.0.0/8")"), "allowSources: must be a list of texts"},
      {kJson, with(R"("loops":-1)"), "loops: must be 0 or more"},
      {kJson, with(R"("loops":1025)"), "loops: must be 1024 or less"},
      {kJson, with(R"("loops":"4")"), "loops: must be a whole number"},
      {kJson, with(R"("loops":true)"), "loops: must be a whole number"},
      {kForm, required + "&Loops=-3", "loops: must be 0 or more"},
      {kForm, required + "&Loops=four", "loops: must be a whole number"},
      {kXml,
       "<x><BindPort>" + p +
           "</BindPort><UpstreamAddress>h</UpstreamAddress><UpstreamPort>9</UpstreamPort>"
           "<Name>n</Name><Loops>2000</Loops></x>",
       "loops: must be 1024 or less"},
      {kJson, with(R"("denySources":["10.0.0.0/33"])"),
       "denySources: \"10.0.0.0/33\" has a prefix length out of range"},
      {kForm, required + "&MaxClientsPerSource=x", "maxClientsPerSource: must be a whole number"},
      {kXml,
       "<x><BindPort>" + p +
           "</BindPort><UpstreamAddress>h</UpstreamAddress><UpstreamPort>9</UpstreamPort>"
           "<Name>n</Name><DenySources>10.0.0.0/8, bad</DenySources></x>",
       "denySources: \"bad\" is no IP prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Expect(Call("POST", "/proxy", c.content_type, c.body), 422, c.reply);
  }
  Expect(Call("GET", "/proxy/" + p), 404, "Not Found");  // nothing kept

  const std::string limits =
      R"("maxClients":64,"maxClientsPerSource":4,"newClientsPerSecond":2,"clientRate":120,)"
      R"("allowSources":["127.0.0.0/8","::1"],"denySources":[],"maxQueueDelay":20,"loops":3)";
  // Keys match as the others do: exactly, then without regard to case.
  std::string definition = with(limits);
  definition.replace(definition.find("maxQueueDelay"), 13, "maxqueuedelay");
  const auto created = Call("POST", "/proxy", kJson, definition);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_NE(created->body.find(limits), std::string::npos) << created->body;
  const auto stored = Call("GET", "/proxy/" + p);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->body.find(limits + "}"), std::string::npos) << stored->body;
}

// `json` with the text value of `key` replaced.
std::string WithValue(std::string json, const std::string& key, const std::string& value) {
  const std::string field = "\"" + key + "\":\"";
  size_t start = json.find(field);
  if (start == std::string::npos) return json;
  start += field.size();
  return json.replace(start, json.find('"', start) - start, value);
}

// Key material whose proxy cannot be built.
struct BrokenKey {
  const char* key;
  const char* value;
};
constexpr BrokenKey kBrokenKeys[] = {
    {"crcMagic", ""},          // nothing to read the magic from
    {"crcMagic", "AAE="},      // two bytes only
    {"crcMagic", "EjRW!A=="},  // not base64
    {"aesKey", "not base64"},
    {"aesIV", "ZmVk*"},
    {"crcKey", "a2V"},  // not padded
};

TEST_F(ApiE2eTest, DefinitionThatFailsToBuildLeavesItsPortFree) {
  Start();
  for (const BrokenKey& broken : kBrokenKeys) {
    SCOPED_TRACE(std::string(broken.key) + "=" + broken.value);
    const uint16_t port = FreeUdpPort();
    const std::string p = std::to_string(port);
    const std::string good = Definition(port, 9, "fixed");
    const size_t lines_before = ParseLines(zelvar_->Stdout()).size();
    Expect(Call("POST", "/proxy", kJson, WithValue(good, broken.key, broken.value)), 409,
           "some proxy might already be listening on port " + p);
    auto failed = zelvar_->WaitForLine(
        [&](const std::string& l) {
          LogLine line(l);
          return line.msg() == "Initial Proxy Failed" && line.Int("bindPort") == port;
        },
        kLineTimeout);
    ASSERT_TRUE(failed);
    EXPECT_EQ(LogLine(*failed).level(), "error");
    EXPECT_EQ(LogLine(*failed).Keys(), (std::vector<std::string>{"level", "ts", "msg", "bindPort"}));

    Expect(Call("GET", "/proxy/" + p), 404, "Not Found");
    Expect(Call("DELETE", "/proxy/" + p), 404, "Not Found");
    auto added = Call("POST", "/proxy", kJson, good);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 201) << added->body;
    EXPECT_TRUE(zelvar_->WaitForLine(
        [&](const std::string& l) {
          LogLine line(l);
          return line.msg() == "UDP Proxy started!" && line.Int("bind port") == port;
        },
        kLineTimeout));
    auto stored = Call("GET", "/proxy/" + p);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_NE(stored->body.find("\"crcMagic\":\"" + std::string(kCrcMagic) + "\""),
              std::string::npos)
        << stored->body;
    Expect(Call("DELETE", "/proxy/" + p), 200, "OK");
    // The corrected registration was not taken for a duplicate.
    std::vector<LogLine> lines = ParseLines(zelvar_->Stdout());
    for (size_t i = lines_before; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].msg(), "proxy already loaded with the same bind port");
    }
  }
}

TEST_F(ApiE2eTest, UdpPortTakenByAnotherProcessStillRegisters) {
  Start();
  UdpSocket taken("127.0.0.1", 0);
  const std::string p = std::to_string(taken.port());
  auto r = Call("POST", "/proxy", kJson, Definition(taken.port(), 9, "taken"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  Expect(Call("DELETE", "/proxy/" + p), 200, "OK");
}

TEST_F(ApiE2eTest, FormsAndXmlBindOverTheWire) {
  Start();
  const uint16_t a = FreeUdpPort();
  std::string key_fields = std::string("&AesKey=") + "MDEyMzQ1Njc4OWFiY2RlZg%3D%3D" +
                           "&AesIV=ZmVkY2JhOTg3NjU0MzIxMA%3D%3D&CrcMagic=EjRWeA%3D%3D";
  // URL-encoded: the body's value of a field comes before the query's.
  auto r = Call("POST", "/proxy?Name=query&UpstreamPort=7", kForm,
                "BindPort=" + std::to_string(a) + "&Name=body+text&UpstreamAddress=127.0.0.1" +
                    key_fields);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  EXPECT_NE(r->body.find("\"name\":\"body text\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"upstreamPort\":7,"), std::string::npos) << r->body;

  // Multipart: the query string's value comes first.
  const uint16_t b = FreeUdpPort();
  auto part = [](const std::string& name, const std::string& value) {
    return "--bb\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  std::string body = part("BindPort", std::to_string(b)) + part("Name", "body") +
                     part("UpstreamAddress", "127.0.0.1") + part("UpstreamPort", "8") +
                     part("AesKey", kAesKey) + part("AesIV", kAesIV) +
                     part("CrcMagic", kCrcMagic) + "--bb--\r\n";
  r = Call("POST", "/proxy?Name=query", "multipart/form-data; boundary=bb", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  EXPECT_NE(r->body.find("\"name\":\"query\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"upstreamPort\":8,"), std::string::npos) << r->body;

  const uint16_t c = FreeUdpPort();
  r = Call("POST", "/proxy", "application/xml; charset=utf-8",
           "<ProxyInstance><BindPort>" + std::to_string(c) +
               "</BindPort><UpstreamAddress>127.0.0.1</UpstreamAddress>"
               "<UpstreamPort>9</UpstreamPort><Name>x&lt;ml</Name><AesKey>" + kAesKey +
               "</AesKey><AesIV>" + kAesIV + "</AesIV><CrcMagic>" + kCrcMagic +
               "</CrcMagic></ProxyInstance>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  EXPECT_NE(r->body.find("\"name\":\"x\\u003cml\""), std::string::npos) << r->body;
}

TEST_F(ApiE2eTest, LogsConfiguredAtDebugAndStartedWithTheApiFields) {
  Start({"-d"});
  auto configured = FindMsg(zelvar_->Stdout(), "api configured!");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->level(), "debug");
  EXPECT_EQ(configured->Keys(),
            (std::vector<std::string>{"level", "ts", "msg", "bind address", "bind port"}));
  EXPECT_EQ(configured->Str("bind address"), "127.0.0.1");
  EXPECT_EQ(configured->Int("bind port"), port_);
  auto started = FindMsg(zelvar_->Stdout(), "api started!");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->level(), "info");
  EXPECT_EQ(started->Keys(), configured->Keys());

  zelvar_.reset();
  Start();
  EXPECT_FALSE(FindMsg(zelvar_->Stdout(), "api configured!"));
  // Requests, failing ones included, write no log line of their own.
  const size_t lines = ParseLines(zelvar_->Stdout()).size();
  Call("GET", "/nothing");
  Call("HEAD", "/healthcheck");
  Call("POST", "/proxy", kJson, "{");
  Call("POST", "/proxy", "text/plain", "{}");
  ASSERT_TRUE(Call("GET", "/healthcheck"));
  EXPECT_EQ(ParseLines(zelvar_->Stdout()).size(), lines) << zelvar_->Stdout();
}

TEST_F(ApiE2eTest, ListensOnTheBindAddressOnly) {
  Start({}, 0, "127.0.0.2");
  Expect(Call("GET", "/healthcheck", "", "", "127.0.0.2"), 200, "OK");
  EXPECT_FALSE(HttpConnection(port_, "127.0.0.1").connected());
}

// Whether this host can bind the IPv6 loopback.
bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  at.sin6_port = htons(FreeUdpPort());
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  close(fd);
  return bound;
}

// The wildcards answer over both families, as the proxies do, so that
// probes reach the API on IPv6-only clusters too.
TEST_F(ApiE2eTest, WildcardBindsAnswerBothFamilies) {
  const bool v6 = HasIpv6Loopback();
  for (const char* bind : {"0.0.0.0", "[::]"}) {
    if (!v6 && std::string(bind) == "[::]") continue;
    SCOPED_TRACE(bind);
    Start({}, 0, bind);
    auto started = FindMsg(zelvar_->Stdout(), "api started!");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->Str("bind address"), bind);
    Expect(Call("GET", "/healthcheck", "", "", "127.0.0.1"), 200, "OK");
    if (v6) Expect(Call("GET", "/healthcheck", "", "", "::1"), 200, "OK");
    zelvar_.reset();
  }
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: IPv4 checked only";
}

// Open descriptors and threads of a process, from /proc.
struct Footprint {
  size_t fds = 0;
  int threads = 0;
};
Footprint FootprintOf(pid_t pid) {
  Footprint f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++f.fds;
  }
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
  }
  return f;
}

// Waits until `done` holds for the process's footprint, up to 90 s: longer
// than the API's 60 s idle timeout, so that a sanitizer build on a busy
// machine, which can take longer to notice thousands of closed connections,
// still has to release every one of them for the test to pass.
template <typename Pred>
Footprint WaitForFootprint(pid_t pid, Pred done) {
  Footprint f = FootprintOf(pid);
  for (int i = 0; i < 1800 && !done(f); ++i) {
    std::this_thread::sleep_for(50ms);
    f = FootprintOf(pid);
  }
  return f;
}

// Thousands of connections that send nothing, or half a request line, do
// not stop health checks or registrations, and cost nothing once closed.
// (bench/api_connections.py measures the same with timings.)
TEST_F(ApiE2eTest, ThousandsOfSilentOrHalfSentConnectionsStopNoRequest) {
  constexpr size_t kHeld = 5000;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // This process and zelvar each hold kHeld descriptors; the API may use half
  // of zelvar's.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2 * kHeld + 1024) {
    GTEST_SKIP() << "the descriptor limit is too low to hold " << kHeld << " connections";
  }
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  Start();
  const uint16_t proxy_port = FreeUdpPort();
  const std::string p = std::to_string(proxy_port);
  // The relay's loops and resolver workers are the process's for good once
  // the first proxy has started: they belong to the baseline.
  ASSERT_EQ(Call("POST", "/proxy", kJson, Definition(proxy_port, 9, "first"))->status, 201);
  Expect(Call("DELETE", "/proxy/" + p), 200, "OK");
  Expect(Call("GET", "/healthcheck"), 200, "OK");
  const pid_t pid = zelvar_->pid();
  std::this_thread::sleep_for(300ms);  // the connection of that check is closed
  const Footprint idle = FootprintOf(pid);

  for (const std::string& sent : {std::string(), std::string("GET /healthcheck HT")}) {
    SCOPED_TRACE("held connections sent \"" + sent + "\"");
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (size_t i = 0; i < kHeld; ++i) {
      held.push_back(std::make_unique<HttpConnection>(port_));
      ASSERT_TRUE(held.back()->connected()) << i;
      if (!sent.empty()) {
        ASSERT_TRUE(held.back()->SendRaw(sent)) << i;
      }
    }
    // Every one accepted and held.
    Footprint holding = WaitForFootprint(
        pid, [&](const Footprint& f) { return f.fds >= idle.fds + kHeld; });
    EXPECT_GE(holding.fds, idle.fds + kHeld);

    Expect(Call("GET", "/healthcheck"), 200, "OK");
    auto added = Call("POST", "/proxy", kJson, Definition(proxy_port, 9, "busy"));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 201) << added->body;
    Expect(Call("DELETE", "/proxy/" + p), 200, "OK");

    held.clear();
    Footprint after = WaitForFootprint(
        pid, [&](const Footprint& f) { return f.fds <= idle.fds && f.threads == idle.threads; });
    EXPECT_LE(after.fds, idle.fds);
    EXPECT_EQ(after.threads, idle.threads);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

// The sockets of process `pid` in TCP state CLOSE-WAIT: the client has
// closed, the process has not.
int CloseWaitSockets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  int count = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "08" && inodes.count(inode) != 0) ++count;
    }
  }
  return count;
}

// Sends a request head and part of its body, then closes the connection or
// only its sending side (kept in `half_closed`).
void AbortPost(uint16_t port, bool half, std::vector<int>* half_closed) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      "POST /proxy HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
      "Content-Length: 400\r\n\r\n{\"bindPort\":";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  if (half) {
    shutdown(fd, SHUT_WR);
    half_closed->push_back(fd);
  } else {
    close(fd);
  }
}

// A client that gives up while its body is being read leaves no socket of
// the relay behind: the relay closes its side at once, whether the client
// closed the connection or only its sending side.
TEST_F(ApiE2eTest, AbortedBodiesLeaveNoSocketInCloseWait) {
  Start();
  const pid_t pid = zelvar_->pid();
  std::vector<int> half_closed;
  for (int i = 0; i < 1000; ++i) {
    AbortPost(port_, i % 2 == 1, &half_closed);
    if (HasFatalFailure()) break;
  }
  // Polled for a while so that a busy machine can catch up; the relay's
  // idle timeout, which would also end them, is a minute.
  int left = CloseWaitSockets(pid);
  for (int i = 0; i < 100 && left > 0; ++i) {
    std::this_thread::sleep_for(50ms);
    left = CloseWaitSockets(pid);
  }
  EXPECT_EQ(left, 0);
  Expect(Call("GET", "/healthcheck"), 200, "OK");
  for (int fd : half_closed) close(fd);
}

// With few descriptors, aborted requests do not use up the API's
// connections: a health check that follows them is answered.
TEST_F(ApiE2eTest, AbortedBodiesDoNotFillASmallDescriptorTable) {
  Start({}, 0, "127.0.0.1", "ulimit -n 64 && exec \"$0\" \"$@\"");
  std::vector<int> half_closed;
  for (int i = 0; i < 60; ++i) {
    AbortPost(port_, i % 2 == 1, &half_closed);
    if (HasFatalFailure()) break;
  }
  auto health = HttpRequest(port_, "GET", "/healthcheck", "", {}, 10s);
  ASSERT_TRUE(health) << "no answer";
  EXPECT_EQ(health->status, 200);
  for (int fd : half_closed) close(fd);
}

// A peer that echoes wrapped datagrams, if the binary has been built.
class Peer {
 public:
  Peer() {
    if (access(PeerBinary().c_str(), X_OK) != 0) return;
    process_ = std::make_unique<Process>(std::vector<std::string>{
        PeerBinary(), "--port", std::to_string(testing::FreeUdpPort()), "--aesKey", kAesKey, "--aesIV", kAesIV, "--crcKey", kCrcKey,
        "--crcMagic", kCrcMagic, "--udprandkey", kUdprandkey, "--quiet"});
    auto line = process_->WaitForLineContaining("zelvar-peer: listening on 127.0.0.1:", 10s);
    if (line) port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  bool available() const { return process_ != nullptr; }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
};

// Sends `payload` to the proxy's port until the echo comes back (a few
// tries, in case a datagram is lost).
std::optional<std::string> Echo(uint16_t proxy_port, const std::string& payload) {
  UdpSocket client("127.0.0.1", 0);
  for (int attempt = 0; attempt < 5; ++attempt) {
    client.SendTo(payload, "127.0.0.1", proxy_port);
    if (auto d = client.Receive(2s)) return d->data;
  }
  return std::nullopt;
}

TEST_F(ApiE2eTest, RelaysThroughAProxyAddedOverTheApi) {
  Peer peer;
  if (!peer.available()) GTEST_SKIP() << "zelvar-peer is not built";
  ASSERT_NE(peer.port(), 0);
  Start();
  const uint16_t proxy_port = FreeUdpPort();
  auto r = Call("POST", "/proxy", kJson, Definition(proxy_port, peer.port(), "relay"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(Echo(proxy_port, "hello through the api"), "hello through the api");

  Expect(Call("DELETE", "/proxy/" + std::to_string(proxy_port)), 200, "OK");
  UdpSocket client("127.0.0.1", 0);
  client.SendTo("after removal", "127.0.0.1", proxy_port);
  EXPECT_FALSE(client.Receive(500ms));
}

TEST_F(ApiE2eTest, ApiPortInUseLeavesTheProcessRelayingSilently) {
  // Something else holds the API port.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Peer peer;
  const uint16_t proxy_port = FreeUdpPort();
  std::vector<std::string> extra;
  if (peer.available()) {
    extra = {"-C", "{\"proxyConfigs\":[" + Definition(proxy_port, peer.port(), "cfg") + "]}"};
  }
  Start(extra, ntohs(address.sin_port));
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(zelvar_->Running());
  bool after_started = false;
  for (const LogLine& line : ParseLines(zelvar_->Stdout())) {
    if (line.msg() == "api started!") after_started = true;
    if (after_started) {
      EXPECT_TRUE(line.level() == "info" || line.level() == "debug") << line.msg();
    }
  }
  EXPECT_EQ(zelvar_->Stderr(), "");
  if (peer.available()) {
    EXPECT_EQ(Echo(proxy_port, "still relaying"), "still relaying");
  }
  close(holder);
}

}  // namespace
}  // namespace zelvar::testing
