#include "metrics/proxy_stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "metrics/exposition.h"

namespace zelvar::metrics {
namespace {

// A metric name as the project writes them: lower case, digits, '_'.
bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

TEST(ProxyStatsTest, TheListGivesUniqueValidNamesAndHelpTexts) {
  std::set<std::string> names;
  for (const StatInfo& info : kStatInfo) {
    SCOPED_TRACE(std::string(info.name));
    EXPECT_TRUE(ValidName(info.name));
    EXPECT_TRUE(names.insert(std::string(info.name)).second) << "listed twice";
    EXPECT_FALSE(info.help.empty());
    // Counters get "_total" when exposed; a listed name must not carry it.
    EXPECT_FALSE(info.name.ends_with("_total"));
  }
  EXPECT_EQ(kStatInfo[StatIndex("upstream_resolved")].kind, Kind::kGauge);
  EXPECT_EQ(kStatInfo[StatIndex("dial_failures")].kind, Kind::kCounter);
  EXPECT_EQ(StatIndex("no_such_metric"), kStatCount);
  // Proxies on different threads never share a cache line.
  EXPECT_EQ(alignof(ProxyStats), kCacheLine);
  EXPECT_EQ(sizeof(ProxyStats) % kCacheLine, 0u);
}

TEST(ProxyStatsTest, ReadGivesEveryValueInListOrderAndTheAgeInWholeSeconds) {
  ProxyStats s;
  s.client_datagrams_received.Add(3);
  s.client_datagrams_received.Add(4);
  s.client_connections.Set(9);
  s.client_connections.Set(2);
  const int64_t second = 1000000000;
  EXPECT_EQ(s.Read(5 * second)[StatIndex("uptime_seconds")], 0u) << "not started yet";
  s.MarkStarted(100 * second);
  StatValues v = s.Read(102 * second + second / 2);
  EXPECT_EQ(v[StatIndex("client_datagrams_received")], 7u);
  EXPECT_EQ(v[StatIndex("client_connections")], 2u);
  EXPECT_EQ(v[StatIndex("uptime_seconds")], 2u);
  EXPECT_EQ(v[StatIndex("dial_failures")], 0u);
  EXPECT_EQ(s.Read(99 * second)[StatIndex("uptime_seconds")], 0u) << "clock before the start";
}

// One writer adds while a reader reads: the reader never sees a value go
// back, and the final value is exact. Under ThreadSanitizer this also shows
// that the relaxed load-and-store discipline is free of data races.
TEST(ProxyStatsTest, AReaderSeesEveryCounterGrowAndTheExactTotal) {
  auto s = std::make_shared<ProxyStats>();
  constexpr uint64_t kAdds = 200000;
  std::thread writer([s] {
    for (uint64_t i = 0; i < kAdds; ++i) {
      s->client_datagrams_received.Add(1);
      s->client_received_bytes.Add(100);
    }
  });
  uint64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    StatValues v = s->Read(0);
    const uint64_t now = v[StatIndex("client_datagrams_received")];
    ASSERT_GE(now, last);
    last = now;
  }
  writer.join();
  StatValues v = s->Read(0);
  EXPECT_EQ(v[StatIndex("client_datagrams_received")], kAdds);
  EXPECT_EQ(v[StatIndex("client_received_bytes")], kAdds * 100);
}

// The metric table of docs/operations.md is the list and then the
// histograms: same names, same order, same help.
TEST(ProxyStatsTest, OperationsPageListsEveryMetricWithItsHelpText) {
  std::ifstream page(std::string(ZELVAR_SOURCE_DIR) + "/docs/operations.md");
  ASSERT_TRUE(page) << "docs/operations.md not found";
  std::stringstream text;
  text << page.rdbuf();
  // Rows of the form | `zelvar_proxy_<name>` | counter, gauge or histogram | help |
  std::vector<std::string> listed;
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("| `zelvar_proxy_")) continue;
    std::vector<std::string> cells;
    size_t pos = 1;
    for (size_t bar; (bar = line.find(" |", pos)) != std::string::npos; pos = bar + 2) {
      cells.push_back(line.substr(pos + 1, bar - pos - 1));
    }
    ASSERT_EQ(cells.size(), 3u) << line;
    listed.push_back(cells[0].substr(1, cells[0].size() - 2) + " " + cells[1] + " " + cells[2]);
  }
  std::vector<std::string> expected;
  for (const StatInfo& info : kStatInfo) {
    expected.push_back(MetricName(info) + (info.kind == Kind::kCounter ? " counter " : " gauge ") +
                       std::string(info.help));
  }
  for (const HistogramInfo& info : kHistogramInfo) {
    expected.push_back(std::string(kProxyPrefix) + std::string(info.name) + " histogram " +
                       std::string(info.help));
  }
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace zelvar::metrics
