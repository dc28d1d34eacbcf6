// ProxyStats: the counters and gauges of one proxy. ZELVAR_PROXY_STATS is
// the one list that names them with their help texts; the members, the
// metric names and the exposition are all generated from it, so adding a
// metric is one line here plus the spot that counts it.
//
// Threads: every member has one writer thread at a time. The datagram,
// sweeper and heartbeat counters are written by the proxy's loop thread (a
// proxy on several loops has one object per loop, summed when scraped);
// the resolution counters by Start and then, for each periodic lookup, on
// the proxy's loop (placing the proxy on its loop orders the two). A write is a relaxed load and store: no
// lock and no locked instruction on the datagram path. Any thread may read
// at any time (a scrape) and sees each value exactly as last stored. The
// object fills whole cache lines of its own, so proxies on different
// threads never write the same line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/latency_histogram.h"

namespace zelvar::metrics {

// COUNTER(name, help): a total that only grows; exposed with "_total".
// GAUGE(name, help): a value set by the writer.
// AGE(name, help): whole seconds since the proxy started, computed when read.
// WAIT(name, help): a gauge set in microseconds, exposed in seconds.
#define ZELVAR_PROXY_STATS(COUNTER, GAUGE, AGE, WAIT)                                                  \
  COUNTER(client_datagrams_received,                                                               \
          "Datagrams read from clients on the bind port.")                                         \
  COUNTER(client_received_bytes,                                                                   \
          "Bytes of the datagrams read from clients.")                                             \
  COUNTER(client_datagrams_truncated,                                                              \
          "Client datagrams longer than the buffer size, cut to it.")                              \
  COUNTER(client_kernel_drops,                                                                     \
          "Client datagrams the kernel dropped because the listening socket's receive buffer "     \
          "was full; counted when a later datagram is read.")                                      \
  COUNTER(client_datagrams_expired,                                                                \
          "Client datagrams dropped unsent because they waited longer than maxQueueDelay "         \
          "between their arrival and their turn in the relay.")                                    \
  COUNTER(upstream_datagrams_sent,                                                                 \
          "Wrapped datagrams sent to the upstream, heartbeats included.")                          \
  COUNTER(upstream_sent_bytes,                                                                     \
          "Bytes of the wrapped datagrams sent to the upstream.")                                  \
  COUNTER(upstream_send_errors,                                                                    \
          "Wrapped datagrams that an upstream-facing socket failed to send.")                      \
  COUNTER(dropped_no_upstream,                                                                     \
          "Datagrams dropped because no upstream address is resolved.")                            \
  COUNTER(upstream_answers_received,                                                               \
          "Datagrams read on upstream-facing sockets, from any sender.")                           \
  COUNTER(upstream_answer_received_bytes,                                                          \
          "Bytes of the datagrams read on upstream-facing sockets.")                               \
  COUNTER(answers_refused_sender,                                                                  \
          "Answers dropped because their sender is not the upstream (seen while no upstream "      \
          "is set; otherwise the kernel drops them).")                                             \
  COUNTER(answers_refused_length,                                                                  \
          "Answers that unwrapped to an empty payload because their inner length is wrong.")       \
  COUNTER(answers_truncated,                                                                       \
          "Answers longer than the buffer size, cut to it before unwrapping.")                     \
  COUNTER(answer_kernel_drops,                                                                     \
          "Answers the kernel dropped because an upstream-facing socket's receive buffer was "     \
          "full; counted when a later answer is read on that socket.")                             \
  COUNTER(answers_expired,                                                                         \
          "Answers dropped undelivered because they waited longer than maxQueueDelay between "    \
          "their arrival and their turn in the relay.")                                            \
  COUNTER(client_answers_sent,                                                                     \
          "Unwrapped answers delivered to clients from the bind port.")                            \
  COUNTER(client_answer_sent_bytes,                                                                \
          "Bytes of the answers delivered to clients.")                                            \
  COUNTER(client_send_errors,                                                                      \
          "Answers that the listening socket failed to send to a client.")                         \
  COUNTER(connections_opened,                                                                      \
          "Client connections opened, one upstream-facing socket each.")                           \
  COUNTER(connections_swept,                                                                       \
          "Client connections closed by the sweeper after the client timeout.")                    \
  COUNTER(connections_removed,                                                                     \
          "Client connections closed because the proxy was closed.")                               \
  COUNTER(connections_failed,                                                                      \
          "Client connections closed because their socket failed.")                                \
  COUNTER(connections_family_changed,                                                              \
          "Client connections closed because the upstream moved to the other address family.")     \
  COUNTER(dial_failures,                                                                           \
          "Upstream-facing sockets that could not be opened.")                                     \
  COUNTER(dropped_draining,                                                                        \
          "Datagrams dropped during a graceful stop because their client had no session.")         \
  COUNTER(sessions_evicted,                                                                        \
          "Unconfirmed client connections closed to make room for a newcomer.")                    \
  COUNTER(sessions_refused_cap,                                                                    \
          "New clients refused: maxClients reached and no unconfirmed connection to close.")       \
  COUNTER(sessions_refused_per_source,                                                             \
          "New clients refused: maxClientsPerSource reached for their source address.")            \
  COUNTER(sessions_refused_rate,                                                                   \
          "New clients refused: newClientsPerSecond exceeded for their source address.")           \
  COUNTER(sessions_refused_no_descriptor,                                                          \
          "New clients refused: no descriptor or source port, and no unconfirmed connection "      \
          "to close.")                                                                             \
  COUNTER(sessions_refused_denied,                                                                 \
          "New clients refused: source not admitted by allowSources or denySources.")              \
  COUNTER(datagrams_dropped_client_rate,                                                           \
          "Client datagrams dropped because their connection was over clientRate.")                \
  COUNTER(datagrams_dropped_denied,                                                                \
          "Client datagrams dropped because their source is denied.")                              \
  COUNTER(heartbeats_sent,                                                                         \
          "Periodic heartbeats handed to the relay.")                                              \
  COUNTER(acks_received,                                                                           \
          "Heartbeat acknowledgements decoded.")                                                   \
  COUNTER(ack_decode_errors,                                                                       \
          "Datagrams on the heartbeat connection that are no acknowledgement.")                    \
  COUNTER(heartbeat_replies_sent,                                                                  \
          "Reply heartbeats handed to the relay, one per acknowledgement.")                        \
  COUNTER(heartbeats_unacknowledged,                                                               \
          "Periodic heartbeats whose acknowledgement (carrying their sequence number) had not "    \
          "come back when the next periodic heartbeat was due.")                                   \
  COUNTER(resolutions,                                                                             \
          "Lookups of the upstream address that succeeded.")                                       \
  COUNTER(resolution_failures,                                                                     \
          "Lookups of the upstream address that failed.")                                          \
  COUNTER(upstream_changes,                                                                        \
          "Times the relay switched to a new upstream address.")                                   \
  GAUGE(client_connections,                                                                        \
        "Client connections open now.")                                                            \
  GAUGE(sessions_confirmed,                                                                        \
        "Client connections whose client sent again after the upstream answered it (the "         \
        "heartbeat's included); never closed to make room.")                                      \
  GAUGE(sessions_unconfirmed,                                                                      \
        "Client connections not confirmed yet; the oldest is closed first to make room.")          \
  WAIT(client_queue_wait_seconds,                                                                  \
        "With maxQueueDelay: the longest wait, from arrival to its turn in the relay, among "      \
        "the client datagrams of the last batch read.")                                           \
  GAUGE(client_queue_overloaded,                                                                     \
        "With maxQueueDelay: 1 while the bind port's queue is overloaded and held at a quarter "  \
        "of maxQueueDelay, else 0.")                                                                  \
  WAIT(answer_queue_wait_seconds,                                                                  \
        "With maxQueueDelay: the longest wait, from arrival to its turn in the relay, among "      \
        "the answers of the last batch read.")                                                     \
  WAIT(heartbeat_last_rtt_seconds,                                                                 \
       "The round trip of the latest acknowledged periodic heartbeat.")                            \
  GAUGE(upstream_resolved,                                                                         \
        "1 while an upstream address is resolved, else 0.")                                        \
  AGE(uptime_seconds,                                                                              \
      "Seconds since the proxy started.")

// A total written by one thread at a time, read by any.
class Counter {
 public:
  void Add(uint64_t n) {
    if constexpr (kCounting) {
      v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
  }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value written by one thread at a time, read by any.
class Gauge {
 public:
  void Set(uint64_t v) {
    if constexpr (kCounting) v_.store(v, std::memory_order_relaxed);
  }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

enum class Kind : uint8_t { kCounter, kGauge, kMicrosecondsGauge };

// One entry of the list, in list order.
struct StatInfo {
  std::string_view name;
  std::string_view help;
  Kind kind;
};

#define ZELVAR_STAT_INFO_(name, help, kind) StatInfo{#name, help, kind},
#define ZELVAR_STAT_COUNTER_INFO_(name, help) ZELVAR_STAT_INFO_(name, help, Kind::kCounter)
#define ZELVAR_STAT_GAUGE_INFO_(name, help) ZELVAR_STAT_INFO_(name, help, Kind::kGauge)
#define ZELVAR_STAT_WAIT_INFO_(name, help) ZELVAR_STAT_INFO_(name, help, Kind::kMicrosecondsGauge)
inline constexpr StatInfo kStatInfo[] = {ZELVAR_PROXY_STATS(
    ZELVAR_STAT_COUNTER_INFO_, ZELVAR_STAT_GAUGE_INFO_, ZELVAR_STAT_GAUGE_INFO_,
    ZELVAR_STAT_WAIT_INFO_)};
#undef ZELVAR_STAT_WAIT_INFO_
#undef ZELVAR_STAT_GAUGE_INFO_
#undef ZELVAR_STAT_COUNTER_INFO_
#undef ZELVAR_STAT_INFO_

inline constexpr size_t kStatCount = std::size(kStatInfo);

// The values of one proxy at one moment, in list order.
using StatValues = std::array<uint64_t, kStatCount>;

constexpr size_t kCacheLine = 64;

class alignas(kCacheLine) ProxyStats {
 public:
#define ZELVAR_STAT_COUNTER_(name, help) Counter name;
#define ZELVAR_STAT_GAUGE_(name, help) Gauge name;
#define ZELVAR_STAT_AGE_(name, help)
  ZELVAR_PROXY_STATS(ZELVAR_STAT_COUNTER_, ZELVAR_STAT_GAUGE_, ZELVAR_STAT_AGE_, ZELVAR_STAT_GAUGE_)
#undef ZELVAR_STAT_AGE_
#undef ZELVAR_STAT_GAUGE_
#undef ZELVAR_STAT_COUNTER_

  ProxyStats() = default;
  ~ProxyStats() { delete latency_.load(std::memory_order_relaxed); }
  ProxyStats(const ProxyStats&) = delete;
  ProxyStats& operator=(const ProxyStats&) = delete;

  // The histograms, made by the first call: with the first datagram, so
  // that an idle proxy holds none. Writer thread only.
  ProxyLatency& Latency() {
    ProxyLatency* l = latency_.load(std::memory_order_relaxed);
    if (l == nullptr) {
      l = new ProxyLatency();
      latency_.store(l, std::memory_order_release);
    }
    return *l;
  }
  // The histograms for a reader; null until the first datagram.
  const ProxyLatency* LatencyIfMade() const { return latency_.load(std::memory_order_acquire); }

  // Marks the start of the proxy, in monotonic nanoseconds.
  void MarkStarted(int64_t monotonic_ns) {
    started_ns_.store(monotonic_ns, std::memory_order_relaxed);
  }

  // Every value of the list, ages measured up to `monotonic_now_ns`; an
  // age is 0 before MarkStarted.
  StatValues Read(int64_t monotonic_now_ns) const {
    StatValues out{};
    size_t i = 0;
    const int64_t started = started_ns_.load(std::memory_order_relaxed);
    const uint64_t age = started == 0 || monotonic_now_ns < started
                             ? 0
                             : static_cast<uint64_t>(monotonic_now_ns - started) / 1000000000u;
#define ZELVAR_STAT_READ_(name, help) out[i++] = name.Get();
#define ZELVAR_STAT_AGE_(name, help) out[i++] = age;
    ZELVAR_PROXY_STATS(ZELVAR_STAT_READ_, ZELVAR_STAT_READ_, ZELVAR_STAT_AGE_, ZELVAR_STAT_READ_)
#undef ZELVAR_STAT_AGE_
#undef ZELVAR_STAT_READ_
    return out;
  }

 private:
  std::atomic<int64_t> started_ns_{0};
  std::atomic<ProxyLatency*> latency_{nullptr};
};

// One running proxy as a scrape sees it. `stats` keeps the counters alive
// even when the proxy is removed meanwhile. A proxy served by several loops
// keeps counters per loop: `stats` those of its first, which also counts
// what the proxy does as a whole, `parts` the others'.
struct ProxySample {
  int64_t bindPort = 0;
  std::string name;
  std::shared_ptr<const ProxyStats> stats;
  std::vector<std::shared_ptr<const ProxyStats>> parts{};
};

// Folds the values of one more part of a proxy into the proxy's: totals
// and the gauges that count connections add up; the other gauges (the
// longest waits, the flags) take the larger value.
void AddPart(StatValues* proxy, const StatValues& part);

// The values of a proxy with all its parts, ages measured up to
// `monotonic_now_ns`.
StatValues ReadSample(const ProxySample& sample, int64_t monotonic_now_ns);

// The histograms of a proxy with all its parts, added into `out`; false
// when no part has any yet (the proxy never carried a datagram).
bool ReadLatency(const ProxySample& sample, ProxyLatency::Snapshots* out);

// Index of a metric in the list, by name; kStatCount when unknown.
constexpr size_t StatIndex(std::string_view name) {
  for (size_t i = 0; i < kStatCount; ++i) {
    if (kStatInfo[i].name == name) return i;
  }
  return kStatCount;
}

}  // namespace zelvar::metrics
