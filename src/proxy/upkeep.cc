// Upkeep of a running proxy: the sweeper closes client connections idle for
// longer than the client timeout, and the re-resolver looks the upstream
// host up again every resolve TTL and switches the relay to a new address.
#include <ctime>
#include <vector>

#include "proxy/proxy.h"
#include "proxy/wall_clock.h"

namespace zelvar::proxy {
void Proxy::freeIdleSocketsLoop() {
  if (closed.load(std::memory_order_acquire)) return;
  // Collection pass, then removal pass, in the table's own order.
  std::vector<uint32_t> clientsToTimeout;
  connsMap.ForEach([&](uint32_t slot, connection& conn) {
    int64_t cutoff = WallClockNanos() - ConnTimeout;
    if (conn.lastActivity < cutoff) clientsToTimeout.push_back(slot);
  });
  for (uint32_t slot : clientsToTimeout) {
    connection* conn = connsMap.At(slot);
    if (conn == nullptr) continue;
    if (Logger.Enabled(log::Level::kDebug)) {
      Logger.Debug("client timeout", {log::Str("client", conn->client.String())});
    }
    closeConnection(slot);
    stats->connections_swept.Add(1);
  }
}

void Proxy::resolveUpstreamLoop() {
  const std::string text = UpstreamAddress + ":" + std::to_string(UpstreamPort);
  const auto period = std::chrono::nanoseconds(std::min(ResolveTTL, kMaxPeriodNs));
  std::unique_lock<std::mutex> lock(resolverMu);
  while (!closed.load(std::memory_order_acquire)) {
    if (resolverCv.wait_for(lock, period, [this] { return closed.load(); })) break;
    lock.unlock();
    UdpAddress addr;
    Status st = UdpAddress::Resolve(text, &addr);
    (st.ok() ? stats->resolutions : stats->resolution_failures).Add(1);  // this thread only
    if (!st.ok()) {
      Logger.Error("resolve error", {log::Err(st.message())});
    } else {
      std::string addrText = addr.String();
      // An empty upstream matches no address, so a first success after a
      // failed start always counts as a change.
      if (addrText != upstreamText) {
        upstreamText = addrText;
        post([this, addr] { setUpstream(addr); });
        Logger.Info("upstream addr changed", {log::Str("upstreamAddr", addrText)});
      }
    }
    lock.lock();
  }
}

}  // namespace zelvar::proxy
