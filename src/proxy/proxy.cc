#include "proxy/proxy.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error_text.h"
#include "base/mutex_lock.h"
#include "net/clock.h"
#include "net/source_spread.h"

namespace zelvar::proxy {

// The counters fill whole cache lines: kept in one block with their count of
// owners (make_shared), they would come after 48 bytes of padding.
Proxy::Proxy() : first(*this, std::shared_ptr<metrics::ProxyStats>(new metrics::ProxyStats())) {}

Status GetProxy(bool debug, const log::Logger& logger, int64_t bindPort, std::string bindAddress,
                std::string upstreamAddress, int64_t upstreamPort, int64_t bufferSize,
                int64_t connTimeout, int64_t resolveTTL, std::string_view aesKey,
                std::string_view aesIV, std::string_view crcKey, std::string_view crcMagic,
                std::string_view udprandKey, int64_t vexloHeartbeatInterval,
                std::unique_ptr<Proxy>* out) {
  std::unique_ptr<Proxy> p(new Proxy());
  p->Logger = logger;
  p->Debug = debug;
  p->BindPort = bindPort;
  p->BindAddress = std::move(bindAddress);
  p->UpstreamAddress = std::move(upstreamAddress);
  p->UpstreamPort = upstreamPort;
  // A datagram never exceeds 65535 bytes; at least one byte is read.
  p->BufferSize = std::clamp<int64_t>(bufferSize, 1, 65535);
  p->ConnTimeout = connTimeout;
  p->ResolveTTL = resolveTTL;
  p->vexloHeartbeatInterval = vexloHeartbeatInterval;

  Status st = base64::Decode(udprandKey, &p->Udprandkey);
  if (!st.ok()) {
    p->Logger.Warn("udprandKey decode error", {log::Err(st.message())});
    p->Udprandkey.clear();
  }
  st = tarsk_encrypt::GetEncrypter(debug, p->Logger, aesKey, aesIV, crcKey, crcMagic,
                                   &p->encrypter);
  if (!st.ok()) {
    p->Logger.Error("Initial encrypter error", {log::Err(st.message())});
    return st;
  }
  p->dialFailed =
      log::FloodLimitedLog(&p->Logger, log::Level::kError, "upd proxy failed to dial");
  p->clientRefused = log::FloodLimitedLog(&p->Logger, log::Level::kWarn, "client refused");
  p->clientEvicted = log::FloodLimitedLog(&p->Logger, log::Level::kInfo, "client evicted");
  *out = std::move(p);
  return Status::Ok();
}

Proxy::~Proxy() { shutdown(); }  // silent: only Close() announces itself

// ---- start and stop ----

void Proxy::Start() {
  MutexLock lock(&lifecycleMu);
  if (closed || first.home != nullptr) return;
  const net::LookupFn lookup = Lookup ? Lookup : net::LookupFn(&net::UdpAddress::Resolve);
  net::UdpAddress bindAddr;
  Status st = lookup(BindAddress + ":" + std::to_string(BindPort), &bindAddr);
  if (!st.ok()) {
    Logger.Error("error resolving bind address", {log::Err(st.message())});
    return;
  }
  metrics::ProxyStats& stats = *first.stats;
  stats.MarkStarted(net::MonotonicNanos());
  const std::string upstreamText = UpstreamAddress + ":" + std::to_string(UpstreamPort);
  net::UdpAddress upstream;
  st = lookup(upstreamText, &upstream);
  (st.ok() ? stats.resolutions : stats.resolution_failures).Add(1);
  stats.upstream_resolved.Set(st.ok() ? 1 : 0);
  if (!st.ok()) {
    upstream = net::UdpAddress();
    Logger.Error("error resolving upstream address", {log::Err(st.message())});
  }
  client = bindAddr;
  client.set_port(0);

  // Several loops: one listening socket each, in one reuse group of the
  // port whose program gives each source address to one of them.
  LoopPool& pool = DefaultLoopPool();
  const size_t wanted = Loops > 1 ? std::min<size_t>(static_cast<size_t>(Loops), pool.size()) : 1;
  if (wanted > 1) {
    more = std::make_unique<std::unique_ptr<ProxyPart>[]>(wanted - 1);
    for (size_t i = 1; i < wanted; ++i) {
      more[i - 1] = std::make_unique<ProxyPart>(*this, std::make_shared<metrics::ProxyStats>());
    }
  }
  for (size_t i = 0; i < wanted; ++i) {
    ProxyPart& p = part(i);
    p.upstream = upstream;
    if (Limits && Limits->any()) p.admission = std::make_unique<Admission>(*Limits);
    // Sockets handed over keep their group and its program.
    if (!InheritedListeners.empty()) {
      if (InheritedListeners.size() == wanted && p.adoptListener(InheritedListeners[i])) {
        p.aimUpstream();
        continue;
      }
      Logger.Error("error listening on bind port",
                   {log::Err("the sockets handed over do not fit the proxy's " +
                             std::to_string(wanted) + " loops")});
      for (size_t k = 0; k < wanted; ++k) part(k).listenerConn = -1;
      for (int fd : InheritedListeners) ::close(fd);
      InheritedListeners.clear();
      more.reset();
      return;
    }
    // The program goes on with the first socket, before the others join:
    // a socket of the group's first n is never left out of it.
    bool ok = p.openListener(bindAddr, wanted > 1);
    if (ok && i == 0 && wanted > 1 &&
        net::SpreadBySource(p.listenerConn, static_cast<uint32_t>(wanted)) != 0) {
      Logger.Error("error listening on bind port",
                   {log::Err("listen udp " + bindAddr.String() +
                             ": spread by source: " + ErrnoText(errno))});
      ok = false;
    }
    if (!ok) {
      for (size_t k = 0; k < wanted; ++k) part(k).closeListener();
      more.reset();
      return;
    }
    p.aimUpstream();
  }

  Logger.Info("UDP Proxy started!");
  if (ConnTimeout <= 0) {
    Logger.Warn("be warned that running without timeout to clients may be dangerous");
  }
  std::vector<LoopPool::Home*> homes = pool.Place(wanted);
  for (size_t i = 0; i < wanted; ++i) part(i).home = homes[i];
  partCount.store(static_cast<uint32_t>(wanted), std::memory_order_release);
  if (ResolveTTL > 0) {
    // A result reaches the first part on its loop, and only while it is
    // there; it hands a new address to the others.
    net::EventLoop* loop = &first.home->loop;
    resolving = net::DefaultResolver().Schedule(
        upstreamText, ResolveTTL,
        [loop, life = first.lifeline](const Status& status, const net::UdpAddress& addr) {
          loop->Post([life, status, addr] {
            if (life->part != nullptr) life->part->resolveUpstreamLoop(status, addr);
          });
        },
        lookup);
  } else {
    Logger.Warn("not refreshing upstream addr");
  }
  if (vexloHeartbeatInterval >= 0) Logger.Info("Launch Heartbeat Thread");
  if (!InheritedListeners.empty()) {
    InheritedListeners.clear();
    inherited = true;
    // The receive buffers now, while the old process still serves, not
    // in its pause.
    for (size_t i = 0; i < wanted; ++i) {
      net::EventLoop* loop = &part(i).home->loop;
      loop->Post([loop] { loop->PrepareReceive(); });
    }
    return;  // ImportSessions attaches the parts
  }
  for (size_t i = 0; i < wanted; ++i) {
    ProxyPart* p = &part(i);
    p->home->loop.Post([p] { p->attach(); });
  }
}

void Proxy::Close() {
  Logger.Warn("Closing proxy");
  shutdown();
}

void Proxy::shutdown() {
  MutexLock lock(&lifecycleMu);
  if (closed) return;
  closed = true;
  if (resolving) net::DefaultResolver().Cancel(resolving);
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart& p = part(i);
    if (p.home != nullptr) {
      p.home->loop.RunAndWait([&p] { p.teardown(); });
      DefaultLoopPool().Leave(p.home);
      p.home = nullptr;
    } else {
      p.closeListener();
    }
  }
}

std::vector<std::shared_ptr<const metrics::ProxyStats>> Proxy::PartStats() const {
  std::vector<std::shared_ptr<const metrics::ProxyStats>> out;
  const size_t n = parts();
  for (size_t i = 1; i < n; ++i) out.push_back(more[i - 1]->Stats());
  return out;
}

bool Proxy::reserveSession(const Admission* rules) {
  const int64_t before = clientSessions.fetch_add(1, std::memory_order_relaxed);
  if (rules == nullptr || !rules->AtCap(static_cast<size_t>(before))) return true;
  clientSessions.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void Proxy::releaseSession() { clientSessions.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace zelvar::proxy
