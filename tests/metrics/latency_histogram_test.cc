#include "metrics/latency_histogram.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "metrics/proxy_stats.h"

namespace zelvar::metrics {
namespace {

TEST(LatencyHistogramTest, BucketIndexByTheBoundAtOrAboveTheDelay) {
  constexpr int kInf = LatencyHistogram::kFiniteBuckets;
  const struct {
    int64_t ns;
    int bucket;
  } cases[] = {
      {0, 0},
      {1000, 0},                 // 1 µs
      {8000, 0},                 // exactly the first bound
      {8001, 1},                 // just above it
      {16000, 1},
      {16001, 2},
      {1'000'000, 7},            // 1 ms: (512, 1024] µs
      {65'536'000, kInf - 1},    // the last bound
      {65'536'001, kInf},        // just above it
      {1'000'000'000, kInf},     // 1 s
      {LatencyHistogram::kMaxPlausibleNs, kInf},
      {LatencyHistogram::kMaxPlausibleNs + 1, LatencyHistogram::kNotRecorded},  // a clock step
      {INT64_MAX, LatencyHistogram::kNotRecorded},
      {-1, LatencyHistogram::kNotRecorded},  // the clock went back
      {INT64_MIN, LatencyHistogram::kNotRecorded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(LatencyHistogram::BucketIndex(c.ns), c.bucket);
  }
  EXPECT_EQ(LatencyHistogram::BoundMicros(kInf - 1), 65536);
}

TEST(LatencyHistogramTest, RecordsCountAndSumAndSkipsClockSteps) {
  if (!kCounting) GTEST_SKIP() << "counting compiled out";
  LatencyHistogram h;
  for (int64_t ns : {int64_t{3000}, int64_t{3000}, int64_t{40000}, int64_t{-5},
                     LatencyHistogram::kMaxPlausibleNs + 1}) {
    h.Record(ns);
  }
  LatencyHistogram::Snapshot s;
  h.AddTo(&s);
  EXPECT_EQ(s.Count(), 3u);
  EXPECT_EQ(s.counts[0], 2u);
  EXPECT_EQ(s.counts[3], 1u);  // (32, 64] µs
  EXPECT_EQ(s.sumNs, 46000u);
}

// The histograms are made by the writer with its first datagram while a
// scrape may be reading: the reader sees none, or all of them, and counts
// that only grow (under ThreadSanitizer: without a data race).
TEST(LatencyHistogramTest, AReaderSeesTheHistogramsAppearAndGrow) {
  if (!kCounting) GTEST_SKIP() << "counting compiled out";
  auto stats = std::make_shared<ProxyStats>();
  EXPECT_EQ(stats->LatencyIfMade(), nullptr);
  constexpr int kRecords = 100000;
  std::thread writer([stats] {
    for (int i = 0; i < kRecords; ++i) stats->Latency().heartbeat_rtt_seconds.Record(i);
  });
  uint64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    const ProxyLatency* l = stats->LatencyIfMade();
    if (l == nullptr) continue;
    LatencyHistogram::Snapshot s;
    l->heartbeat_rtt_seconds.AddTo(&s);
    ASSERT_GE(s.Count(), last);
    last = s.Count();
  }
  writer.join();
  LatencyHistogram::Snapshot s;
  stats->LatencyIfMade()->heartbeat_rtt_seconds.AddTo(&s);
  EXPECT_EQ(s.Count(), static_cast<uint64_t>(kRecords));
}

}  // namespace
}  // namespace zelvar::metrics
