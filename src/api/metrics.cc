/*
 * Builds the scrape answer as a single string, to which each Append call adds its group of metrics
 * in turn: proxies, process, log, event loops, build. The values are gathered anew for every
 * request, and nothing is kept between scrapes.
 */
#include "api/metrics.h"

#include <algorithm>
#include <string>
#include <utility>

#include "log/queued_sink.h"
#include "metrics/exposition.h"
#include "metrics/process_stats.h"
#include "net/clock.h"
#include "proxy/loop_health.h"
#include "proxy/loop_pool.h"
#include "proxy/manager.h"

namespace zelvar::api {

http::Response MetricsHandler(const http::Request& /*request*/) {
  std::vector<metrics::ProxySample> proxies = proxy::GetManager().StatsSnapshot();
  // Ordering by bind port keeps the output independent of the order in which the snapshot lists
  // the proxies.
  std::sort(proxies.begin(), proxies.end(),
            [](const auto& a, const auto& b) { return a.bindPort < b.bindPort; });
  std::string body;
  metrics::AppendProxyMetrics(&body, proxies, net::MonotonicNanos());
  metrics::AppendProcessMetrics(&body, metrics::ReadProcessStats());
  const log::QueuedSink::Counts logged = log::StdoutCounts();
  metrics::AppendLogMetrics(&body, logged.dropped, logged.write_errors);
  // The integer division turns the nanosecond threshold into whole seconds, dropping any fraction:
  // 2500000000 would give 2.
  metrics::AppendLoopMetrics(
      &body, proxy::CountStuckLoops(proxy::DefaultLoopPool(), net::MonotonicNanos()),
      static_cast<uint64_t>(proxy::kStuckRoundNs / 1000000000));
  metrics::AppendBuildInfo(&body, ZELVAR_VERSION);
  return http::Response{200, std::string(metrics::kContentType), std::move(body), false, {}};
}

}  // namespace zelvar::api
