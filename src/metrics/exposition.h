// Exposition: writes metrics in the Prometheus text format (version 0.0.4),
// the body of GET /metrics. Pure formatting over values handed in; any
// thread may call it. Reading a ProxyStats is lock-free, so formatting never
// holds up a datagram path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "metrics/process_stats.h"
#include "metrics/proxy_stats.h"

namespace zelvar::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Prefix of every per-proxy metric name.
inline constexpr std::string_view kProxyPrefix = "zelvar_proxy_";

// The exposed name of a list entry: prefix, name, "_total" for counters.
std::string MetricName(const StatInfo& info);

// Appends a label value as the format wants it: backslash, double quote and
// newline escaped; bytes that are not valid UTF-8 replaced by U+FFFD.
void AppendLabelValue(std::string* out, std::string_view value);

// Appends every metric of the list for `proxies`, labelled with bind_port
// and name, then the latency histograms of the proxies that carried any
// datagram (le="0.000008" … "0.065536", "+Inf"); each family has its HELP
// and TYPE lines even with no proxy.
void AppendProxyMetrics(std::string* out, std::span<const ProxySample> proxies,
                        int64_t monotonic_now_ns);

// Appends the process metrics under their usual names; a value that could
// not be read is left out.
void AppendProcessMetrics(std::string* out, const ProcessStats& process);

// Appends zelvar_log_lines_dropped_total: log lines lost because the output
// fell behind (reason "queue_full") or a write failed ("write_error").
void AppendLogMetrics(std::string* out, uint64_t queue_full, uint64_t write_errors);

// Appends zelvar_loops_stuck: event loops whose current round has run for
// over `limit_seconds`.
void AppendLoopMetrics(std::string* out, uint64_t stuck, uint64_t limit_seconds);

// Appends zelvar_build_info{version="..."} 1.
void AppendBuildInfo(std::string* out, std::string_view version);

}  // namespace zelvar::metrics
