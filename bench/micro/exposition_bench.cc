// Cost of a scrape: the text of 10,000 proxies' counters (every metric of
// the list for each, with or without their latency histograms), and the
// cost of one count and of timing one datagram on the datagram path.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/latency_histogram.h"
#include "net/clock.h"
#include "metrics/proxy_stats.h"

namespace {

using zelvar::metrics::ProxySample;
using zelvar::metrics::ProxyStats;

std::vector<ProxySample> Proxies(int n, bool carried = false) {
  std::vector<ProxySample> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<ProxyStats>();
    s->client_datagrams_received.Add(1000000u + static_cast<uint64_t>(i));
    s->client_received_bytes.Add(64000000u + static_cast<uint64_t>(i));
    s->client_connections.Set(static_cast<uint64_t>(i % 100));
    s->MarkStarted(1);
    if (carried) {
      for (int64_t ns = 1000; ns < 100'000'000; ns *= 3) {
        s->Latency().client_to_upstream_delay_seconds.Record(ns);
        s->Latency().upstream_to_client_delay_seconds.Record(ns);
        s->Latency().heartbeat_rtt_seconds.Record(ns);
      }
    }
    out.push_back({10000 + i, "proxy-" + std::to_string(i), std::move(s)});
  }
  return out;
}

// Arguments: proxies; 1 when they carried datagrams (histograms written).
void BM_ScrapeProxies(benchmark::State& state) {
  const auto proxies = Proxies(static_cast<int>(state.range(0)), state.range(1) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    zelvar::metrics::AppendProxyMetrics(&out, proxies, 3600000000000);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ScrapeProxies)
    ->Args({1, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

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

// A batch of 64 client datagrams timed as the relay times them: one clock
// reading, then a bucket and the sum per datagram. Per datagram.
void BM_DelayRecordBatch(benchmark::State& state) {
  ProxyStats s;
  int64_t arrived[64];
  const int64_t now = zelvar::net::RealtimeNanos();
  for (int i = 0; i < 64; ++i) arrived[i] = now - 3000 - 7919 * i;  // 3 µs to 0.5 ms ago
  for (auto _ : state) {
    zelvar::metrics::LatencyHistogram& h = s.Latency().client_to_upstream_delay_seconds;
    const int64_t sentAt = zelvar::net::RealtimeNanos();
    for (int64_t a : arrived) h.Record(sentAt - a);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_DelayRecordBatch);

}  // namespace
