// Cost of a scrape: the text of 10,000 proxies' counters (every metric of
// the list for each), and the cost of one count on the datagram path.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/proxy_stats.h"

namespace {

using zelvar::metrics::ProxySample;
using zelvar::metrics::ProxyStats;

std::vector<ProxySample> Proxies(int n) {
  std::vector<ProxySample> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<ProxyStats>();
    // Offsetting by i gives each proxy its own counter values.
    s->client_datagrams_received.Add(1000000u + static_cast<uint64_t>(i));
    s->client_received_bytes.Add(64000000u + static_cast<uint64_t>(i));
    s->client_connections.Set(static_cast<uint64_t>(i % 100));
    s->MarkStarted(1);
    out.push_back({10000 + i, "proxy-" + std::to_string(i), std::move(s)});
  }
  return out;
}

void BM_ScrapeProxies(benchmark::State& state) {
  // Built before the timed loop, so only the rendering is measured.
  const auto proxies = Proxies(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string each round makes the growth of the buffer part of the measured cost.
    std::string out;
    zelvar::metrics::AppendProxyMetrics(&out, proxies, 3600000000000);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Size of the last body rendered, in units of 2^20 bytes; it is a plain value, not averaged over
  // iterations.
  state.counters["body_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
// The single-proxy run shows the cost that does not grow with the number of proxies.
BENCHMARK(BM_ScrapeProxies)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond);

// The stats object is local to one thread, so this is the uncontended cost of two adds, one for
// the datagram and one for its 64 bytes.
void BM_CounterAdd(benchmark::State& state) {
  ProxyStats s;
  for (auto _ : state) {
    s.client_datagrams_received.Add(1);
    s.client_received_bytes.Add(64);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CounterAdd);

}  // namespace
