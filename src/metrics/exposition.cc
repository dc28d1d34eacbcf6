/*
 * Turns values read from the proxies, the kernel and the log sink into Prometheus text, appended
 * to a string the caller owns. Nothing here clears that string, so the functions can run one after
 * another to build one body; running one twice on the same string would repeat a family, which the
 * format forbids. For proxies, values and label texts are gathered once into arrays indexed by the
 * proxy's position in the span, and the histogram step reuses the same labels by that index. The
 * only state kept between calls is a constant table of bucket bound texts, built on first use.
 */
#include "metrics/exposition.h"

#include <array>
#include <charconv>
#include <optional>
#include <type_traits>
#include <vector>

#include "json/escape.h"

namespace zelvar::metrics {
namespace {

// The largest 64-bit value has 20 digits, so the buffer suffices and the conversion's error code
// needs no check.
void AppendUint(std::string* out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

// Microseconds as seconds with six decimals, exactly.
void AppendSecondsFromMicros(std::string* out, uint64_t us) {
  AppendUint(out, us / 1000000);
  // Adding 1000000 keeps the leading zeros of the fraction, and the append from index 1 skips that
  // extra digit: 8 µs gives "1000008", so "0.000008" is written.
  const std::string frac = std::to_string(1000000 + us % 1000000);
  out->push_back('.');
  out->append(frac, 1, std::string::npos);
}

// Nanoseconds as seconds with nine decimals, exactly.
void AppendSecondsFromNanos(std::string* out, uint64_t ns) {
  AppendUint(out, ns / 1000000000);
  const std::string frac = std::to_string(1000000000 + ns % 1000000000);
  out->push_back('.');
  out->append(frac, 1, std::string::npos);
}

void AppendInt(std::string* out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

// std::to_chars ignores the locale, so the decimal separator is a point whatever the process has
// set.
void AppendDouble(std::string* out, double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back
  out->append(buf, res.ptr);
}

// HELP text: backslash and newline escaped.
void AppendHelpText(std::string* out, std::string_view help) {
  // Double quotes pass unchanged here, unlike in label values, because HELP text is not quoted.
  for (char c : help) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

void AppendFamilyHead(std::string* out, std::string_view name, std::string_view help,
                      std::string_view type) {
  out->append("# HELP ").append(name).push_back(' ');
  AppendHelpText(out, help);
  out->append("\n# TYPE ").append(name).push_back(' ');
  out->append(type).push_back('\n');
}

// An empty value leaves out the HELP and TYPE lines too, so no family appears without a sample.
// Types that are not floating point go through AppendUint, so a negative signed value would come
// out as a huge number.
template <typename T>
void AppendProcessMetric(std::string* out, std::string_view name, std::string_view help,
                         std::string_view type, const std::optional<T>& value) {
  if (!value) return;
  AppendFamilyHead(out, name, help, type);
  out->append(name).push_back(' ');
  if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, *value);
  } else {
    AppendUint(out, *value);
  }
  out->push_back('\n');
}

// The histograms of the proxies that carried any datagram; `labels` as
// AppendProxyMetrics makes them, without the closing brace.
void AppendProxyHistograms(std::string* out, std::span<const ProxySample> proxies,
                           const std::vector<std::string>& labels) {
  // The snapshots start at zero, which ReadLatency relies on: it adds each part's counts to what
  // is already there.
  std::vector<ProxyLatency::Snapshots> latency(proxies.size());
  std::vector<bool> made(proxies.size());
  size_t label_bytes = 0;
  for (size_t p = 0; p < proxies.size(); ++p) {
    made[p] = ReadLatency(proxies[p], &latency[p]);
    if (made[p]) label_bytes += labels[p].size() + 120;  // a line's name, bound and value
  }
  // The bounds' text, made once: `,le="0.000008"} ` and so on.
  static const std::array<std::string, LatencyHistogram::kBuckets> kBounds = [] {
    std::array<std::string, LatencyHistogram::kBuckets> b;
    for (int k = 0; k < LatencyHistogram::kBuckets; ++k) {
      std::string& t = b[static_cast<size_t>(k)];
      // The text starts with a comma because it continues a label set left open, and ends with the
      // brace and the space before the value.
      t = ",le=\"";
      if (k < LatencyHistogram::kFiniteBuckets) {
        // Bucket 0 gives 0.000008 and bucket 13 gives 8 << 13 = 65536 µs, so 0.065536. The last
        // bucket has no finite bound and must not reach BoundMicros.
        AppendSecondsFromMicros(&t, static_cast<uint64_t>(LatencyHistogram::BoundMicros(k)));
      } else {
        t.append("+Inf");
      }
      t.append("\"} ");
    }
    return b;
  }();
  // An estimate to avoid repeated growth: 300 bytes for each family head, and for each proxy its
  // bucket lines plus two more for _sum and _count. A low guess costs only a reallocation.
  out->reserve(out->size() + kHistogramCount * (300 + (LatencyHistogram::kBuckets + 2) * label_bytes));
  for (size_t h = 0; h < kHistogramCount; ++h) {
    std::string name(kProxyPrefix);
    name.append(kHistogramInfo[h].name);
    AppendFamilyHead(out, name, kHistogramInfo[h].help, "histogram");
    for (size_t p = 0; p < proxies.size(); ++p) {
      if (!made[p]) continue;
      // The index h picks the same histogram here and in kHistogramInfo because both are generated
      // from one list.
      const LatencyHistogram::Snapshot& s = latency[p][h];
      uint64_t cumulative = 0;
      for (int k = 0; k < LatencyHistogram::kBuckets; ++k) {
        // Snapshots hold separate buckets, while the format wants each bucket to include all lower
        // ones: counts 3, 0, 2 are written as 3, 3, 5. The total left after the loop becomes
        // _count.
        cumulative += s.counts[static_cast<size_t>(k)];
        out->append(name).append("_bucket").append(labels[p]).append(kBounds[static_cast<size_t>(k)]);
        AppendUint(out, cumulative);
        out->push_back('\n');
      }
      out->append(name).append("_sum").append(labels[p]).append("} ");
      AppendSecondsFromNanos(out, s.sumNs);
      out->append("\n").append(name).append("_count").append(labels[p]).append("} ");
      AppendUint(out, cumulative);
      out->push_back('\n');
    }
  }
}

}  // namespace

std::string MetricName(const StatInfo& info) {
  std::string name(kProxyPrefix);
  name.append(info.name);
  if (info.kind == Kind::kCounter) name.append("_total");
  return name;
}

void AppendLabelValue(std::string* out, std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"') {
      out->append("\\\"");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out->push_back(c);
    } else {
      // Bytes from 0x80 up come here; the cast to unsigned above matters because plain char may be
      // signed, which would make them look like ASCII.
      const size_t n = json::ValidUtf8Length(value.substr(i));
      if (n == 0) {
        out->append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        // Only one byte is skipped, so valid text right after a bad byte survives.
        ++i;
      } else {
        out->append(value.substr(i, n));
        i += n;
      }
      // The index has already moved past this sequence; the shared increment below would swallow
      // the next byte.
      continue;
    }
    ++i;
  }
}

void AppendProxyMetrics(std::string* out, std::span<const ProxySample> proxies,
                        int64_t monotonic_now_ns) {
  // Values and label sets are taken once per proxy, then written family by
  // family, as the format wants the samples of one name together.
  std::vector<StatValues> values;
  std::vector<std::string> labels;
  values.reserve(proxies.size());
  labels.reserve(proxies.size());
  size_t label_bytes = 0;
  for (const ProxySample& p : proxies) {
    values.push_back(ReadSample(p, monotonic_now_ns));
    // Without the closing brace: histograms add their bucket's bound.
    std::string& l = labels.emplace_back("{bind_port=\"");
    AppendInt(&l, p.bindPort);
    l.append("\",name=\"");
    AppendLabelValue(&l, p.name);
    l.push_back('"');
    label_bytes += l.size();
  }
  // Also an estimate: 200 bytes for each family head, and 48 per sample for name and value beside
  // the labels.
  out->reserve(out->size() + kStatCount * (200 + label_bytes + proxies.size() * 48));
  for (size_t m = 0; m < kStatCount; ++m) {
    const StatInfo& info = kStatInfo[m];
    const std::string name = MetricName(info);
    AppendFamilyHead(out, name, info.help, info.kind == Kind::kCounter ? "counter" : "gauge");
    for (size_t p = 0; p < proxies.size(); ++p) {
      out->append(name).append(labels[p]).append("} ");
      // Waits are stored in whole microseconds but exposed in seconds, so 1500 is written as
      // 0.001500.
      if (info.kind == Kind::kMicrosecondsGauge) {
        AppendSecondsFromMicros(out, values[p][m]);
      } else {
        AppendUint(out, values[p][m]);
      }
      out->push_back('\n');
    }
  }
  AppendProxyHistograms(out, proxies, labels);
}

// Each figure is left out on its own: without a boot time, for instance, only the start time is
// missing.
void AppendProcessMetrics(std::string* out, const ProcessStats& s) {
  AppendProcessMetric(out, "process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.", "counter", s.cpuSeconds);
  AppendProcessMetric(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                      "gauge", s.residentBytes);
  AppendProcessMetric(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                      s.virtualBytes);
  AppendProcessMetric(out, "process_open_fds", "Number of open file descriptors.", "gauge",
                      s.openFds);
  AppendProcessMetric(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
                      s.maxFds);
  AppendProcessMetric(out, "process_threads", "Number of OS threads in the process.", "gauge",
                      s.threads);
  AppendProcessMetric(out, "process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", "gauge",
                      s.startTimeSeconds);
}

// Both reasons are written even at zero, so each series exists before the first loss.
void AppendLogMetrics(std::string* out, uint64_t queue_full, uint64_t write_errors) {
  constexpr std::string_view kName = "zelvar_log_lines_dropped_total";
  AppendFamilyHead(out, kName,
                   "Log lines lost: not queued because the output fell behind (queue_full), "
                   "or lost to a failed write (write_error).",
                   "counter");
  out->append(kName).append("{reason=\"queue_full\"} ");
  AppendUint(out, queue_full);
  out->append("\n").append(kName).append("{reason=\"write_error\"} ");
  AppendUint(out, write_errors);
  out->push_back('\n');
}

// The limit only fills in the help text; `stuck` must already have been counted against the same
// limit.
void AppendLoopMetrics(std::string* out, uint64_t stuck, uint64_t limit_seconds) {
  constexpr std::string_view kName = "zelvar_loops_stuck";
  const std::string help = "Event loops whose current round has run for over " +
                           std::to_string(limit_seconds) +
                           " s: stuck in a handler, their proxies relay nothing.";
  AppendFamilyHead(out, kName, help, "gauge");
  out->append(kName).push_back(' ');
  AppendUint(out, stuck);
  out->push_back('\n');
}

// Sample values are numbers, so the version travels as a label, escaped like any other.
void AppendBuildInfo(std::string* out, std::string_view version) {
  AppendFamilyHead(out, "zelvar_build_info", "The version this process was built from; always 1.",
                   "gauge");
  out->append("zelvar_build_info{version=\"");
  AppendLabelValue(out, version);
  out->append("\"} 1\n");
}

}  // namespace zelvar::metrics
