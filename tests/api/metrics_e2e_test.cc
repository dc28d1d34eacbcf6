// GET /metrics of the real zelvar binary, relaying through zelvar-peer: the
// route's answers, counters that moved by exactly what was relayed, the
// whole live body through promtool, and a real Prometheus server that
// scrapes the relay with the operators' rules loaded and answers a query for
// a moved counter and one for a percentile of the relay's delay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/net.h"
#include "support/process.h"

namespace zelvar::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAesKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr const char* kAesIV = "ZmVkY2JhOTg3NjU0MzIxMA==";
constexpr const char* kCrcKey = "a2V5";
constexpr const char* kCrcMagic = "EjRWeA==";
constexpr const char* kUdprandkey = "cmFuZA==";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kPrometheus = "/usr/bin/prometheus";

class MetricsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<Process>(std::vector<std::string>{
        PeerBinary(), "--port", std::to_string(testing::FreeUdpPort()), "--aesKey", kAesKey, "--aesIV", kAesIV, "--crcKey", kCrcKey,
        "--crcMagic", kCrcMagic, "--udprandkey", kUdprandkey, "--quiet"});
    auto line = peer_->WaitForLineContaining("zelvar-peer: listening on 127.0.0.1:", 10s);
    ASSERT_TRUE(line) << peer_->Stderr();
    const int peer_port = std::stoi(line->substr(line->rfind(':') + 1));

    // A name that needs escaping in a label value.
    proxy_port_ = FreeUdpPort();
    const std::string definition =
        "{\"bindPort\":" + std::to_string(proxy_port_) +
        ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":" + std::to_string(peer_port) +
        R"(,"name":"eu \"west\"\\1","aesKey":")" + kAesKey + "\",\"aesIV\":\"" + kAesIV +
        "\",\"crcKey\":\"" + kCrcKey + "\",\"crcMagic\":\"" + kCrcMagic + "\",\"udprandkey\":\"" +
        kUdprandkey + "\"}";
    api_port_ = FreeTcpPort();
    const std::string watch = dir_.Write("watch.env", "roomId=x\n");
    std::filesystem::create_directory(dir_.path() + "/config");
    zelvar_ = std::make_unique<Process>(std::vector<std::string>{
        ZelvarBinary(), "start", "--api", "-p", std::to_string(api_port_), "-b", "127.0.0.1", "-c",
        dir_.path() + "/config", "-w", watch, "-C", "{\"proxyConfigs\":[" + definition + "]}"});
    ASSERT_TRUE(zelvar_->WaitForLineContaining("\"msg\":\"api started!\"", 10s))
        << zelvar_->Stdout() << zelvar_->Stderr();
  }

  // `count` round trips through the proxy, one at a time.
  void Relay(int count) {
    // One socket serves the whole loop, so the relay sees a single client address: twenty
    // datagrams still count as one opened connection.
    UdpSocket client("127.0.0.1", 0);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(client.SendTo("datagram " + std::to_string(i), "127.0.0.1", proxy_port_));
      auto echo = client.Receive(5s);
      ASSERT_TRUE(echo) << "round trip " << i;
    }
  }

  // The page is searched as plain text, so label order and escaping must match it byte for byte.
  // Label values escape quotes and backslashes as JSON does, which is why the name looks the same
  // as in the definition.
  std::string Labels() const {
    return "{bind_port=\"" + std::to_string(proxy_port_) + R"(",name="eu \"west\"\\1"})";
  }

  // Members are destroyed in reverse order: first the relay, then the peer, and last the directory
  // that holds the relay's files.
  TempDir dir_;
  std::unique_ptr<Process> peer_;
  std::unique_ptr<Process> zelvar_;
  uint16_t proxy_port_ = 0;
  uint16_t api_port_ = 0;
};

TEST_F(MetricsE2eTest, TheRouteAnswersTheMovedCountersAndPromtoolAcceptsThem) {
  Relay(20);
  const std::vector<std::string> samples = {
      "zelvar_proxy_client_datagrams_received_total" + Labels() + " 20\n",
      "zelvar_proxy_upstream_datagrams_sent_total" + Labels() + " 20\n",
      "zelvar_proxy_client_answers_sent_total" + Labels() + " 20\n",
      "zelvar_proxy_connections_opened_total" + Labels() + " 1\n",
      "zelvar_proxy_client_connections" + Labels() + " 1\n",
      "zelvar_proxy_upstream_resolved" + Labels() + " 1\n",
      "zelvar_proxy_client_to_upstream_delay_seconds_count" + Labels() + " 20\n",
      "zelvar_proxy_upstream_to_client_delay_seconds_count" + Labels() + " 20\n",
      "zelvar_log_lines_dropped_total{reason=\"queue_full\"} 0\n",
      "zelvar_log_lines_dropped_total{reason=\"write_error\"} 0\n",
      "zelvar_build_info{version=\"0.1.0\"} 1\n",
  };
  // The last answer can reach the client a moment before its count is
  // stored: scrape again until every sample is there (bounded).
  std::optional<HttpResponse> r;
  auto missing = [&] {
    for (const std::string& sample : samples) {
      if (r->body.find(sample) == std::string::npos) return sample;
    }
    return std::string();
  };
  for (auto deadline = std::chrono::steady_clock::now() + 5s;;
       std::this_thread::sleep_for(20ms)) {
    r = HttpRequest(api_port_, "GET", "/metrics");
    ASSERT_TRUE(r);
    if (missing().empty() || std::chrono::steady_clock::now() > deadline) break;
  }
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(missing(), "") << r->body;
  const std::string& body = r->body;
  for (const char* name :
       {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
        "process_max_fds ", "process_threads ", "process_start_time_seconds "}) {
    EXPECT_NE(body.find(std::string("\n") + name), std::string::npos) << name;
  }

  ASSERT_EQ(access(kPromtool, X_OK), 0) << "run scripts/install-deps.sh (package prometheus)";
  const std::string file = dir_.Write("scrape.txt", body);
  RunResult check =
      testing::Run({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + file});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");

  // Like the other routes: HEAD gets the status alone, other methods 405.
  auto head = HttpRequest(api_port_, "HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->body, "");
  auto post = HttpRequest(api_port_, "POST", "/metrics", "x");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "Method Not Allowed");
  EXPECT_EQ(HttpRequest(api_port_, "GET", "/metrics/")->status, 404);
}

std::string QueryEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The unsigned type of c keeps the argument of isalnum valid and both table indexes within 0
    // to 15. As an example, '{' is 0x7B and becomes "%7B".
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

TEST_F(MetricsE2eTest, APrometheusServerScrapesTheRelay) {
  ASSERT_EQ(access(kPrometheus, X_OK), 0) << "run scripts/install-deps.sh (package prometheus)";
  const uint16_t prom_port = FreeTcpPort();
  // With the operators' rules, which the server must take as they are.
  const std::string config =
      dir_.Write("prometheus.yml",
                 "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                 "rule_files:\n  - " ZELVAR_SOURCE_DIR "/deploy/prometheus/zelvar-rules.yml\n"
                 "scrape_configs:\n  - job_name: zelvar\n    static_configs:\n"
                 "      - targets: [\"127.0.0.1:" +
                     std::to_string(api_port_) + "\"]\n");
  Process prometheus({kPrometheus, "--config.file=" + config,
                      "--storage.tsdb.path=" + dir_.path() + "/tsdb",
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});
  Relay(7);

  // Bounded: Prometheus starts, scrapes every second, and answers queries.
  // Asks `expr` until its one sample's value satisfies `done`; returns the
  // last answer's body and sets `seen` to the last value read.
  const std::string port = std::to_string(proxy_port_);
  std::string seen;
  auto query = [&](const std::string& expr, auto done) {
    std::string last;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline && !done(seen);
         std::this_thread::sleep_for(250ms)) {
      if (!prometheus.Running()) return "prometheus ended: " + prometheus.Stderr();
      auto r = HttpRequest(prom_port, "GET", "/api/v1/query?query=" + QueryEscape(expr), "", {}, 2s);
      if (!r || r->status != 200) continue;
      last = r->body;
      // One sample: "value":[<time>,"<value>"]
      const size_t at = last.find("\"value\":[");
      const size_t open = at == std::string::npos ? at : last.find(",\"", at);
      const size_t close = open == std::string::npos ? open : last.find('"', open + 2);
      if (close != std::string::npos) seen = last.substr(open + 2, close - open - 2);
    }
    return last;
  };
  std::string last = query("zelvar_proxy_client_answers_sent_total{bind_port=\"" + port + "\"}",
                           [](const std::string& v) { return v == "7"; });
  EXPECT_EQ(seen, "7") << last;
  EXPECT_NE(last.find(R"("name":"eu \"west\"\\1")"), std::string::npos) << last;

  // The relay's delay as a quantile: a number within the buckets (seven
  // datagrams on loopback, none past the last bound).
  seen.clear();
  auto number = [](const std::string& v) {
    char* end = nullptr;
    const double d = v.empty() ? 0 : std::strtod(v.c_str(), &end);
    return !v.empty() && end == v.c_str() + v.size() && d > 0 && d <= 0.065536;
  };
  last = query("histogram_quantile(0.99, zelvar_proxy_client_to_upstream_delay_seconds_bucket"
               "{bind_port=\"" + port + "\"})",
               number);
  EXPECT_TRUE(number(seen)) << seen << "\n" << last;
  prometheus.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.Wait(20s));
}

}  // namespace
}  // namespace zelvar::testing
