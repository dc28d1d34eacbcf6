#include "metrics/proxy_stats.h"

#include <algorithm>

namespace zelvar::metrics {

void AddPart(StatValues* proxy, const StatValues& part) {
  // Connection counts are per part; every other gauge is a state or a
  // longest wait, which the proxy has when one of its parts has it.
  static constexpr size_t kCounts[] = {StatIndex("client_connections"),
                                       StatIndex("sessions_confirmed"),
                                       StatIndex("sessions_unconfirmed")};
  for (size_t i = 0; i < kStatCount; ++i) {
    const bool adds = kStatInfo[i].kind == Kind::kCounter ||
                      std::find(std::begin(kCounts), std::end(kCounts), i) != std::end(kCounts);
    (*proxy)[i] = adds ? (*proxy)[i] + part[i] : std::max((*proxy)[i], part[i]);
  }
}

StatValues ReadSample(const ProxySample& sample, int64_t monotonic_now_ns) {
  StatValues values = sample.stats ? sample.stats->Read(monotonic_now_ns) : StatValues{};
  for (const std::shared_ptr<const ProxyStats>& part : sample.parts) {
    if (part) AddPart(&values, part->Read(monotonic_now_ns));
  }
  return values;
}

bool ReadLatency(const ProxySample& sample, ProxyLatency::Snapshots* out) {
  bool any = false;
  auto add = [&](const std::shared_ptr<const ProxyStats>& part) {
    const ProxyLatency* l = part ? part->LatencyIfMade() : nullptr;
    if (l == nullptr) return;
    l->AddTo(out);
    any = true;
  };
  add(sample.stats);
  for (const std::shared_ptr<const ProxyStats>& part : sample.parts) add(part);
  return any;
}

}  // namespace zelvar::metrics
