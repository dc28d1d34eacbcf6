// Upkeep of a running proxy, on its loops: each part's sweeper closes its
// client connections idle for longer than the client timeout, and each
// result of the resolver's periodic lookup of the upstream name (heard by
// the first part) switches every part to a new address when it changed.
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "net/clock.h"
#include "proxy/proxy.h"
#include "proxy/proxy_part.h"

namespace zelvar::proxy {

void ProxyPart::freeIdleSocketsLoop() {
  home->loop.AssertInLoopThread();
  if (frozen) return;  // the sessions are being handed over as they are
  // Activity times are on the monotonic clock, so stepping the system time
  // neither closes every client nor keeps them all alive.
  const int64_t cutoff = net::MonotonicNanos() - proxy.ConnTimeout;
  // Collection pass, then removal pass, in the table's own order.
  std::vector<uint32_t> clientsToTimeout;
  connsMap.ForEach([&](uint32_t slot, connection& conn) {
    if (conn.lastActivity < cutoff) clientsToTimeout.push_back(slot);
  });
  for (uint32_t slot : clientsToTimeout) {
    connection* conn = connsMap.At(slot);
    if (conn == nullptr) continue;
    if (proxy.Logger.Enabled(log::Level::kDebug)) {
      proxy.Logger.Debug("client timeout", {log::Str("client", conn->client.String())});
    }
    closeConnection(slot);
    stats->connections_swept.Add(1);
  }
}

void ProxyPart::resolveUpstreamLoop(const Status& status, const net::UdpAddress& addr) {
  home->loop.AssertInLoopThread();
  (status.ok() ? stats->resolutions : stats->resolution_failures).Add(1);
  if (!status.ok()) {
    proxy.Logger.Error("resolve error", {log::Err(status.message())});
    return;
  }
  // An empty upstream matches no address, so a first success after a
  // failed start always counts as a change.
  std::string addrText = addr.String();
  if (addrText == upstream.String()) return;
  setUpstream(addr);
  // The other parts take it on their loops.
  for (size_t i = 1; i < proxy.parts(); ++i) {
    ProxyPart& other = proxy.part(i);
    other.home->loop.Post([life = other.lifeline, addr] {
      if (life->part != nullptr) life->part->setUpstream(addr);
    });
  }
  stats->upstream_changes.Add(1);
  stats->upstream_resolved.Set(1);
  proxy.Logger.Info("upstream addr changed", {log::Str("upstreamAddr", addrText)});
}

void ProxyPart::setUpstream(const net::UdpAddress& addr) {
  home->loop.AssertInLoopThread();
  // Client connections keep their sockets; they are pointed at the new
  // address, and only it may answer them from now on. Sockets of the other
  // family cannot reach an upstream that moved to a new family: their
  // connections close, and each client's next datagram opens one of the
  // new family.
  const int family = upstreamFamily;
  upstream = addr;
  aimUpstream();
  if (upstreamFamily != family) {
    std::vector<uint32_t> slots;
    connsMap.ForEach([&](uint32_t slot, connection&) { slots.push_back(slot); });
    for (uint32_t slot : slots) closeConnection(slot);
    stats->connections_family_changed.Add(slots.size());
  }
  std::vector<std::pair<uint32_t, int>> failed;
  connsMap.ForEach([&](uint32_t slot, connection& conn) {
    if (int err = connectUpstream(conn.udp); err != 0) failed.emplace_back(slot, err);
  });
  // A socket that cannot be pointed at the new address would send nowhere
  // while its client kept it alive: it is closed, and the client's next
  // datagram opens a new one.
  for (const auto& [slot, err] : failed) {
    proxy.dialFailed.Write({log::Err("dial udp " + upstream.String() + ": connect: " + ErrnoText(err))});
    closeConnection(slot);
    stats->connections_failed.Add(1);
  }
}

}  // namespace zelvar::proxy
