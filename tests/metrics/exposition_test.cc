/*
 * Checks the text written for a metrics scrape: the tests fill stats in memory, let the append
 * functions write into a string and compare that string, whole or by fragments, with the expected
 * exposition text. Label values, proxy families and process metrics are tested apart, and the last
 * test joins the pieces into one body for promtool. The current time is passed in as nanoseconds,
 * so expected ages do not depend on a clock. Whether Latency() was called on a stats object
 * decides if it brings histogram samples, and several tests rely on that.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support/process.h"

namespace zelvar::metrics {
namespace {

using testing::RunResult;
using testing::TempDir;

std::string Label(std::string_view value) {
  std::string out;
  AppendLabelValue(&out, value);
  return out;
}

TEST(ExpositionTest, LabelValuesAreEscapedAsTheFormatWants) {
  const struct {
    // Held as std::string because one case has a NUL in the middle: a C string would end after
    // "nul", so that case gives its length, 6, on both sides.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name", "plain name"},
      {R"(back\slash)", R"(back\\slash)"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tand cr\r", "tab\tand cr\r"},  // only \, " and newline are escaped
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated sequence: each byte replaced
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Label(c.in), c.out);
  }
}

// Two proxies that differ on purpose: the first has quotes and a backslash in its name, no start
// time and no call to Latency(); the second has an empty name, a start at 1 ns and one recorded
// delay. The sample counts checked by the family test depend on this split.
std::vector<ProxySample> TwoProxies() {
  auto a = std::make_shared<ProxyStats>();
  a->client_datagrams_received.Add(42);
  a->upstream_resolved.Set(1);
  auto b = std::make_shared<ProxyStats>();
  b->client_datagrams_received.Add(7);
  b->MarkStarted(1);
  // Calling Latency() makes the whole set of histograms, so this proxy shows samples in every
  // histogram family although just one of them holds a value.
  b->Latency().client_to_upstream_delay_seconds.Record(20000);
  return {{5000, "game \"eu\"\\1", a}, {5001, "", b}};
}

TEST(ExpositionTest, EachFamilyHasHelpTypeAndOneSamplePerProxy) {
  std::string out;
  AppendProxyMetrics(&out, TwoProxies(), 61000000001);
  // One search string spans HELP, TYPE and both samples, which also fixes their order and that
  // nothing stands between them. The name is escaped once for the format and again for the C++
  // literal, hence the runs of backslashes.
  EXPECT_NE(
      out.find("# HELP zelvar_proxy_client_datagrams_received_total Datagrams read from "
               "clients on the bind port.\n"
               "# TYPE zelvar_proxy_client_datagrams_received_total counter\n"
               "zelvar_proxy_client_datagrams_received_total{bind_port=\"5000\",name=\"game "
               "\\\"eu\\\"\\\\1\"} 42\n"
               "zelvar_proxy_client_datagrams_received_total{bind_port=\"5001\",name=\"\"} 7\n"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "# TYPE zelvar_proxy_upstream_resolved gauge\n"
          "zelvar_proxy_upstream_resolved{bind_port=\"5000\",name=\"game \\\"eu\\\"\\\\1\"} 1\n"),
      std::string::npos);
  // The start at 1 ns taken from 61000000001 ns leaves exactly 61 seconds.
  EXPECT_NE(out.find("zelvar_proxy_uptime_seconds{bind_port=\"5001\",name=\"\"} 61\n"),
            std::string::npos);
  // Every family once, with two samples each; histograms only for the
  // proxy that carried a datagram.
  size_t types = 0, samples = 0, histogramSamples = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) ++types;
    if (line.starts_with("#")) continue;
    ++samples;
    // The underscore after "_rtt_seconds" matches the _bucket, _sum and _count samples; a plain
    // metric with that ending would have a brace there and is not counted as a histogram.
    if (line.find("_delay_seconds") != std::string::npos ||
        line.find("_rtt_seconds_") != std::string::npos) {
      ++histogramSamples;
      EXPECT_NE(line.find("{bind_port=\"5001\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(types, kStatCount + kHistogramCount);
  const size_t perHistogram = LatencyHistogram::kBuckets + 2;  // buckets, _sum, _count
  EXPECT_EQ(histogramSamples, kHistogramCount * perHistogram);
  // Plain stats are written for both proxies even where the value is zero, so each listed stat
  // gives two samples.
  EXPECT_EQ(samples, 2 * kStatCount + histogramSamples);

  // Without proxies the families are still described.
  std::string empty;
  AppendProxyMetrics(&empty, {}, 0);
  EXPECT_NE(empty.find("# TYPE zelvar_proxy_dial_failures_total counter\n"), std::string::npos);
  EXPECT_NE(empty.find("# TYPE zelvar_proxy_heartbeat_rtt_seconds histogram\n"),
            std::string::npos);
  // Labels open with a brace, so finding none shows that no proxy sample was written.
  EXPECT_EQ(empty.find("{"), std::string::npos);
}

// A proxy on several loops is one series per metric: totals and connection
// counts summed over its parts, waits and flags the largest, the age the
// first part's.
TEST(ExpositionTest, APartedProxyIsOneSeriesSummedOverItsParts) {
  auto first = std::make_shared<ProxyStats>();
  // Just this part is started, so the uptime of 61 expected below can come from it alone.
  first->MarkStarted(1);
  first->client_datagrams_received.Add(40);
  first->client_connections.Set(3);
  first->upstream_resolved.Set(1);
  first->client_queue_wait_seconds.Set(500);
  auto second = std::make_shared<ProxyStats>();
  second->client_datagrams_received.Add(2);
  second->client_connections.Set(4);
  second->sessions_unconfirmed.Set(4);
  // Set on two parts, yet the series must read 1: summing a flag would give 2.
  second->upstream_resolved.Set(1);
  // The larger wait wins: 500 and 20000 µs give 0.020000 s, not the sum 0.020500.
  second->client_queue_wait_seconds.Set(20000);
  second->client_queue_overloaded.Set(1);
  auto third = std::make_shared<ProxyStats>();
  third->dial_failures.Add(5);
  std::string out;
  AppendProxyMetrics(&out, {{ProxySample{5000, "p", first, {second, third}}}}, 61000000001);
  for (const char* sample : {
           "zelvar_proxy_client_datagrams_received_total{bind_port=\"5000\",name=\"p\"} 42\n",
           "zelvar_proxy_dial_failures_total{bind_port=\"5000\",name=\"p\"} 5\n",
           "zelvar_proxy_client_connections{bind_port=\"5000\",name=\"p\"} 7\n",
           "zelvar_proxy_sessions_unconfirmed{bind_port=\"5000\",name=\"p\"} 4\n",
           "zelvar_proxy_upstream_resolved{bind_port=\"5000\",name=\"p\"} 1\n",
           "zelvar_proxy_client_queue_wait_seconds{bind_port=\"5000\",name=\"p\"} 0.020000\n",
           "zelvar_proxy_client_queue_overloaded{bind_port=\"5000\",name=\"p\"} 1\n",
           "zelvar_proxy_uptime_seconds{bind_port=\"5000\",name=\"p\"} 61\n",
       }) {
    EXPECT_NE(out.find(sample), std::string::npos) << sample << out;
  }
}

// A histogram summed over the parts that have one, buckets cumulative with
// bounds in seconds, the sum to the nanosecond, the count the +Inf bucket.
TEST(ExpositionTest, HistogramsAreCumulativeInSecondsAndSummedOverParts) {
  if (!kCounting) GTEST_SKIP() << "counting compiled out";
  auto first = std::make_shared<ProxyStats>();
  first->Latency().upstream_to_client_delay_seconds.Record(5000);      // 5 µs
  first->Latency().upstream_to_client_delay_seconds.Record(100000);    // 100 µs
  auto idle = std::make_shared<ProxyStats>();                          // no histograms
  auto second = std::make_shared<ProxyStats>();
  second->Latency().upstream_to_client_delay_seconds.Record(8000);     // 8 µs, on the bound
  second->Latency().upstream_to_client_delay_seconds.Record(2000000001);  // past the last
  std::string out;
  AppendProxyMetrics(&out, {{ProxySample{5000, "p", first, {idle, second}}}}, 0);
  const std::string name = "zelvar_proxy_upstream_to_client_delay_seconds";
  const std::string labels = "{bind_port=\"5000\",name=\"p\"";
  std::string want = "# TYPE " + name + " histogram\n";
  // The 5 µs and 8 µs records fall in the first bucket, giving 2; 100 µs lies between 64 and 128
  // and makes it 3 from the fifth; the record past two seconds shows up in +Inf alone, giving 4.
  const uint64_t cumulative[] = {2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4};
  for (int k = 0; k < LatencyHistogram::kBuckets; ++k) {
    const char* bounds[] = {"0.000008", "0.000016", "0.000032", "0.000064", "0.000128",
                            "0.000256", "0.000512", "0.001024", "0.002048", "0.004096",
                            "0.008192", "0.016384", "0.032768", "0.065536", "+Inf"};
    want += name + "_bucket" + labels + ",le=\"" + bounds[k] + "\"} " +
            std::to_string(cumulative[k]) + "\n";
  }
  // In nanoseconds, 5000 + 100000 + 8000 + 2000000001 = 2000113001.
  want += name + "_sum" + labels + "} 2.000113001\n" + name + "_count" + labels + "} 4\n";
  EXPECT_NE(out.find(want), std::string::npos) << want << out;
}

// Waits are kept in microseconds and written in seconds, to the digit.
TEST(ExpositionTest, WaitsAreWrittenInSeconds) {
  // The largest value has 20 digits, more than a double can hold, so it catches a conversion that
  // goes through floating point.
  const struct {
    uint64_t us;
    const char* text;
  } cases[] = {{0, "0.000000"}, {5, "0.000005"}, {20000, "0.020000"}, {1234567, "1.234567"},
               {UINT64_MAX, "18446744073709.551615"}};
  for (const auto& c : cases) {
    auto stats = std::make_shared<ProxyStats>();
    stats->client_queue_wait_seconds.Set(c.us);
    std::string out;
    AppendProxyMetrics(&out, {{ProxySample{5000, "w", stats}}}, 0);
    EXPECT_NE(out.find("# TYPE zelvar_proxy_client_queue_wait_seconds gauge\n"
                       "zelvar_proxy_client_queue_wait_seconds{bind_port=\"5000\",name=\"w\"} " +
                       std::string(c.text) + "\n"),
              std::string::npos)
        << c.us;
  }
}

// Fields left unset must lose their HELP and TYPE lines too, which is why the whole output is
// compared.
TEST(ExpositionTest, ProcessMetricsLeaveOutWhatCouldNotBeRead) {
  ProcessStats s;
  s.cpuSeconds = 1.25;
  s.openFds = 12;
  std::string out;
  AppendProcessMetrics(&out, s);
  EXPECT_EQ(out,
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.25\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 12\n");
}

// The whole scrape body, as the API writes it, passes Prometheus's own
// checker (format and naming conventions).
TEST(ExpositionTest, PromtoolAcceptsTheWholeOutput) {
  std::string out;
  AppendProxyMetrics(&out, TwoProxies(), 5000000000);
  AppendProcessMetrics(&out, ReadProcessStats());
  AppendLoopMetrics(&out, 1, 2);
  AppendBuildInfo(&out, "1.2.3");
  TempDir dir;
  const std::string file = dir.Write("metrics.txt", out);
  // A missing promtool fails the test instead of skipping it.
  ASSERT_EQ(access("/usr/bin/promtool", X_OK), 0)
      << "promtool is missing: run scripts/install-deps.sh (package prometheus)";
  // The shell is there for the redirection, as promtool reads the metrics from standard input.
  RunResult r = testing::Run({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Remarks on naming count as failures too, so both output streams must be empty.
  EXPECT_EQ(r.out + r.err, "") << "promtool has remarks";
}

}  // namespace
}  // namespace zelvar::metrics
