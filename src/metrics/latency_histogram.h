// LatencyHistogram: how long datagrams took, in fixed buckets of 8 µs
// doubling to 65,536 µs, then +Inf, exposed in seconds as a Prometheus
// histogram. ProxyLatency: the three a proxy part keeps (client to
// upstream, upstream to client, the heartbeat's round trip), made with the
// part's first datagram so that an idle proxy holds none.
//
// Threads: like the counters (proxy_stats.h), one writer thread at a time
// (the part's loop) with a relaxed load and store per value, any reader at
// any time. A reader may see a bucket and the sum of slightly different
// moments; the count it exposes is the sum of the buckets it read, so
// _count and the +Inf bucket always agree.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvar::metrics {

// Counting can be compiled out (-DZELVAR_COUNTING=OFF) to measure its cost.
#ifdef ZELVAR_NO_COUNTING
inline constexpr bool kCounting = false;
#else
inline constexpr bool kCounting = true;
#endif

// HISTOGRAM(name, help): exposed as zelvar_proxy_<name>_bucket, _sum, _count.
#define ZELVAR_PROXY_HISTOGRAMS(HISTOGRAM)                                                        \
  HISTOGRAM(client_to_upstream_delay_seconds,                                                     \
            "Client datagrams: from the kernel's receive stamp to their wrapped form handed "     \
            "on for sending to the upstream.")                                                    \
  HISTOGRAM(upstream_to_client_delay_seconds,                                                     \
            "Answers: from the kernel's receive stamp to their unwrapped form handed on for "     \
            "sending to the client.")                                                             \
  HISTOGRAM(heartbeat_rtt_seconds,                                                                \
            "Round trip of periodic heartbeats: sent until the acknowledgement carrying its "     \
            "sequence number was read.")

class LatencyHistogram {
 public:
  // Finite buckets: le = 8 µs × 2^k, k = 0 … 13 (8 µs … 65,536 µs).
  static constexpr int kFiniteBuckets = 14;
  static constexpr int kBuckets = kFiniteBuckets + 1;  // and +Inf
  static constexpr int64_t kFirstBoundMicros = 8;
  // Delays beyond this are clock steps (the kernel stamps with the wall
  // clock), not waiting; they are not recorded, nor are negative ones.
  static constexpr int64_t kMaxPlausibleNs = 60'000'000'000;
  static constexpr int kNotRecorded = -1;

  // Upper bound of bucket `k` < kFiniteBuckets, in microseconds.
  static constexpr int64_t BoundMicros(int k) { return kFirstBoundMicros << k; }

  // The bucket of a delay of `ns` nanoseconds: the first whose bound is at
  // or above it; kNotRecorded for a delay that is no delay.
  static constexpr int BucketIndex(int64_t ns) {
    if (ns < 0 || ns > kMaxPlausibleNs) return kNotRecorded;
    // Whole microseconds rounded up keep "at or below the bound" exact.
    const auto us = static_cast<uint64_t>((ns + 999) / 1000);
    if (us <= static_cast<uint64_t>(kFirstBoundMicros)) return 0;
    // ceil(log2(us)) - 3, from a count of leading zeros (bit_width), no
    // loop: bucket k holds (8·2^(k-1), 8·2^k] µs.
    const int k = static_cast<int>(std::bit_width(us - 1)) - 3;
    return k < kFiniteBuckets ? k : kFiniteBuckets;
  }

  void Record(int64_t ns) {
    if constexpr (!kCounting) return;
    const int k = BucketIndex(ns);
    if (k == kNotRecorded) return;
    Bump(counts_[static_cast<size_t>(k)], 1);
    Bump(sumNs_, static_cast<uint64_t>(ns));
  }

  // Values as read, bucket by bucket (not cumulative).
  struct Snapshot {
    std::array<uint64_t, kBuckets> counts{};
    uint64_t sumNs = 0;

    uint64_t Count() const {
      uint64_t n = 0;
      for (uint64_t c : counts) n += c;
      return n;
    }
    void Add(const Snapshot& other) {
      for (size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
      sumNs += other.sumNs;
    }
  };

  void AddTo(Snapshot* out) const {
    for (size_t i = 0; i < counts_.size(); ++i) {
      out->counts[i] += counts_[i].load(std::memory_order_relaxed);
    }
    out->sumNs += sumNs_.load(std::memory_order_relaxed);
  }

 private:
  static void Bump(std::atomic<uint64_t>& v, uint64_t n) {
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  std::array<std::atomic<uint64_t>, kBuckets> counts_{};
  std::atomic<uint64_t> sumNs_{0};
};

struct HistogramInfo {
  std::string_view name;
  std::string_view help;
};

#define ZELVAR_HISTOGRAM_INFO_(name, help) HistogramInfo{#name, help},
inline constexpr HistogramInfo kHistogramInfo[] = {ZELVAR_PROXY_HISTOGRAMS(ZELVAR_HISTOGRAM_INFO_)};
#undef ZELVAR_HISTOGRAM_INFO_

inline constexpr size_t kHistogramCount = std::size(kHistogramInfo);

// The histograms of one proxy part, in list order.
struct ProxyLatency {
#define ZELVAR_HISTOGRAM_MEMBER_(name, help) LatencyHistogram name;
  ZELVAR_PROXY_HISTOGRAMS(ZELVAR_HISTOGRAM_MEMBER_)
#undef ZELVAR_HISTOGRAM_MEMBER_

  using Snapshots = std::array<LatencyHistogram::Snapshot, kHistogramCount>;

  // The periodic heartbeat being timed: its sequence number and when it
  // left (monotonic ns), while its ACK has not come. The writer's alone (no
  // reader looks at it); kept here rather than in the proxy part so that a
  // part without traffic holds none of it.
  struct AwaitedHeartbeat {
    bool pending = false;
    uint32_t seq = 0;
    int64_t sentNs = 0;
  };
  AwaitedHeartbeat awaitedHeartbeat;

  void AddTo(Snapshots* out) const {
    size_t i = 0;
#define ZELVAR_HISTOGRAM_READ_(name, help) name.AddTo(&(*out)[i++]);
    ZELVAR_PROXY_HISTOGRAMS(ZELVAR_HISTOGRAM_READ_)
#undef ZELVAR_HISTOGRAM_READ_
  }
};

}  // namespace zelvar::metrics
