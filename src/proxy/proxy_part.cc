#include "proxy/proxy_part.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error_text.h"
#include "net/clock.h"
#include "net/icmp_errors.h"
#include "net/packet_info.h"
#include "net/sockets.h"
#include "net/source_spread.h"
#include "proxy/proxy.h"

namespace zelvar::proxy {
namespace {

constexpr int kMaxRoundsPerEvent = 8;  // batches taken from one socket before others get a turn
constexpr int kListenerBufferBytes = 8 << 20;
// Asked for each upstream-facing socket: the kernel grants twice this, 1 MiB,
// room for about 240 answers of 2 KB on loopback (each is charged about
// 4.3 KB) and for 128 where they arrive in fragments. Memory is charged
// only while answers wait in it.
constexpr int kUpstreamBufferBytes = 512 << 10;
// Sessions a part closes for one newcomer before it gives up: a second
// try covers a port or descriptor taken meanwhile by another thread.
constexpr int kMaxEvictionsPerNewcomer = 2;
// How long a failed bind for want of source ports is remembered. A bind
// that fails so has searched the whole port range, which under a flood of
// new sources would cost far more than the datagrams themselves; a fresh
// bind is tried again at most this often.
constexpr int64_t kPortShortageMemoryNs = 100'000'000;
// Answers still queued for an evicted session are thrown away, up to this
// many, before its socket serves a newcomer.
constexpr int kMaxDiscardedOnTakeOver = 4096;
// Newcomers at a time waiting for a proxy or part on another loop to make room.
constexpr int kMaxPendingRetries = 64;

std::string SocketError(const net::UdpAddress& addr, const char* op, int err) {
  return "listen udp " + addr.String() + ": " + op + ": " + ErrnoText(err);
}

int64_t ClampPeriod(int64_t ns) { return std::clamp<int64_t>(ns, 1000000, net::kMaxPeriodNs); }

// Sweeps come due at multiples of an eighth of their period (at most
// 250 ms), so that the sweeps of all the proxies of a loop with like
// timeouts share one wake-up; a connection is then closed between one
// timeout and two timeouts plus that slack after its last activity.
int64_t SweepAlign(int64_t period) { return std::clamp<int64_t>(period / 8, 1000000, 250000000); }

// The process or the host is out of descriptors or source ports: closing a
// session elsewhere makes room.
bool IsShortage(int err) {
  return err == EMFILE || err == ENFILE || err == EADDRINUSE || err == EAGAIN ||
         err == EWOULDBLOCK;
}

bool IsPortShortage(int err) { return err == EADDRINUSE || err == EAGAIN || err == EWOULDBLOCK; }

// What a plain bind of `at` says now: 0 when it would take the port, else
// its errno. The socket is closed again at once.
int BindRefused(const net::UdpAddress& at, int family, bool dualStack) {
  const int probe = net::OpenUdp(family);
  if (probe < 0) return errno;
  if (dualStack) net::SetV6Only(probe, false);
  const int err = net::BindTo(probe, at, family) == 0 ? 0 : errno;
  ::close(probe);
  return err;
}

}  // namespace

// Both queues' ages, for a proxy with maxQueueDelay.
struct ProxyPart::QueueAges {
  QueueAge client;  // the listener's queue
  QueueAge answer;  // the upstream-facing sockets' queues
};

ProxyPart::ProxyPart(Proxy& owner, std::shared_ptr<metrics::ProxyStats> counters)
    : proxy(owner),
      lifeline(std::make_shared<Lifeline>(Lifeline{this})),
      stats(std::move(counters)) {}

ProxyPart::~ProxyPart() = default;

bool ProxyPart::first() const { return this == &proxy.first; }

// ---- start and stop ----

bool ProxyPart::openListener(const net::UdpAddress& bindAddr, bool group) {
  // The IPv4 wildcard listens on both families where the host has IPv6:
  // an IPv6 socket on the IPv6 wildcard that also takes IPv4 (whose
  // clients it sees, and answers, in IPv4-mapped form).
  int fd = -1;
  bool dualStack = false;
  net::UdpAddress listenAddr = bindAddr;
  if (bindAddr.is_ipv4() && bindAddr.is_unspecified()) {
    fd = net::OpenUdp(AF_INET6);
    if (fd >= 0 && net::SetV6Only(fd, false) == 0) {
      dualStack = true;
      answerPath.family = AF_INET6;
      listenAddr = net::UdpAddress::Wildcard(AF_INET6, bindAddr.port());
    } else if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    answerPath.family = bindAddr.family();
    fd = net::OpenUdp(answerPath.family);
  }
  if (fd < 0) {
    proxy.Logger.Error("error listening on bind port",
                       {log::Err(SocketError(bindAddr, "socket", errno))});
    return false;
  }
  net::ForceBuffers(fd, kListenerBufferBytes);
  // Arrival stamps for maxQueueDelay and the delay histograms (none with
  // counting compiled out).
  if (proxy.MaxQueueDelay > 0 || metrics::kCounting) net::ReportArrival(fd);
  net::ReportDrops(fd);
  // A wildcard listener answers each client from the address it sent to;
  // the route would pick one of the host's addresses, maybe another.
  answerPath.packetInfo =
      listenAddr.is_unspecified() && net::ReportDestination(fd, answerPath.family) == 0;
  // A reuse group takes in a socket of the same user that holds the port
  // already: the first part finds out whether the port is free as a plain
  // bind would, so that a port in use is refused as without the group.
  int taken = 0;
  if (group && first()) taken = BindRefused(listenAddr, answerPath.family, dualStack);
  if (taken != 0 || (group && net::JoinReuseGroup(fd) != 0) ||
      net::BindTo(fd, listenAddr, answerPath.family) != 0) {
    int err = taken != 0 ? taken : errno;
    ::close(fd);
    proxy.Logger.Error("error listening on bind port",
                       {log::Err(SocketError(bindAddr, "bind", err))});
    return false;
  }
  listenerConn = fd;
  return true;
}

void ProxyPart::closeListener() {
  if (listenerConn >= 0) ::close(listenerConn);
  listenerConn = -1;
}

void ProxyPart::prepareAnswers() {
  home->loop.AssertInLoopThread();
  if (answersPrepared) return;
  answersPrepared = true;
  home->batch.Reserve(static_cast<size_t>(proxy.BufferSize));
  answerPath.fd = listenerConn;
  answerPath.stats = stats.get();
  flushAnswersAtRoundEnd();
}

void ProxyPart::attach() {
  prepareAnswers();
  listenerWatch = home->loop.WatchReceive(listenerConn, this, kListenerArg,
                                          static_cast<size_t>(proxy.BufferSize));
  answerPath.watch = listenerWatch;
  if (proxy.ConnTimeout > 0) {
    const int64_t period = ClampPeriod(proxy.ConnTimeout);
    sweepTimer = home->loop.AddTimer(period, period, [this] { freeIdleSocketsLoop(); },
                                     SweepAlign(period));
  }
  if (first() && proxy.vexloHeartbeatInterval >= 0) {
    heartbeatTimer = home->loop.AddTimer(0, ClampPeriod(proxy.vexloHeartbeatInterval),
                                         [this] { heartbeatLoop(); });
  }
}

void ProxyPart::teardown() {
  net::EventLoop& loop = home->loop;
  loop.AssertInLoopThread();
  // Answers already gathered still leave; nothing of this part stays
  // queued in the loop's buffers.
  handlerUpstreamPackets();
  loop.CancelTimer(sweepTimer);
  loop.CancelTimer(heartbeatTimer);
  std::vector<uint32_t> slots;
  connsMap.ForEach([&](uint32_t slot, connection&) { slots.push_back(slot); });
  for (uint32_t slot : slots) closeConnection(slot);
  stats->connections_removed.Add(slots.size());
  if (boardPlace) proxy.Board->Leave(boardPlace.get());
  loop.Unwatch(listenerConn, listenerWatch);
  ::close(listenerConn);
  listenerConn = -1;
  lifeline->part = nullptr;
}

// ---- client → upstream ----

void ProxyPart::OnReadable(uint64_t arg) {
  home->loop.AssertInLoopThread();
  if (arg == kListenerArg) {
    // Answers gathered so far leave before the listener's batch, so that
    // they do not wait behind it.
    handlerUpstreamPackets();
    readLoop();
  } else {
    clientConnectionReadLoop(ConnectionTable::Ref::Unpack(arg));
  }
}

void ProxyPart::readLoop() {
  DatagramBatch& b = home->batch;
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    const int n = b.ReceiveClients(listenerConn, static_cast<size_t>(proxy.BufferSize),
                                   home->loop.Received(listenerWatch));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      proxy.Logger.Error("error", {log::Err(ErrnoText(errno))});
      return;
    }
    uint32_t drops;
    if (b.ClientDrops(n, &drops)) {
      stats->client_kernel_drops.Add(drops - listenerDrops);  // modulo 2^32, like the total
      listenerDrops = drops;
    }
    const int64_t now = net::MonotonicNanos();
    QueueAge* age = proxy.MaxQueueDelay > 0 ? &queueAges().client : nullptr;
    if (age != nullptr) age->Begin(net::RealtimeNanos(), now);
    // Arrival stamps of the datagrams handed on, for the delay histogram.
    int64_t handed[DatagramBatch::kMaxClientSlots];
    int handedCount = 0;
    for (int i = 0; i < n; ++i) {
      const net::UdpAddress src = net::UdpAddress::FromSockaddr(b.ClientFrom(i), b.ClientFromLen(i));
      const std::span<const uint8_t> data = b.ClientData(i);
      stats->client_datagrams_received.Add(1);
      stats->client_received_bytes.Add(data.size());
      // Longer datagrams were cut to the buffer size by the kernel.
      if (b.ClientTruncated(i)) stats->client_datagrams_truncated.Add(1);
      int64_t arrived;
      const bool stamped = b.ClientArrival(i, &arrived);
      if (age != nullptr && stamped && age->Expired(arrived)) {
        // Waited too long: the client has sent newer ones meanwhile.
        stats->client_datagrams_expired.Add(1);
        continue;
      }
      const net::LocalAddress to =
          answerPath.packetInfo ? b.ClientSentTo(i) : net::LocalAddress{};
      if (handleClientPacket(kClientPacket, src, to, data, now) && stamped) {
        handed[handedCount++] = arrived;
      }
    }
    if (handedCount > 0) {
      // The batch's sends are one moment: one clock reading for all.
      metrics::LatencyHistogram& delay = stats->Latency().client_to_upstream_delay_seconds;
      const int64_t sentAt = net::RealtimeNanos();
      for (int i = 0; i < handedCount; ++i) delay.Record(sentAt - handed[i]);
    }
    if (age != nullptr) {
      publishAges(*age, stats->client_queue_wait_seconds, stats->client_queue_overloaded);
    }
    if (n < b.clientSlots()) return;
  }
}

bool ProxyPart::handleClientPacket(package_type packType, const net::UdpAddress& src,
                                   const net::LocalAddress& to, std::span<const uint8_t> data,
                                   int64_t now, bool mayAskOthers) {
  int fd;
  net::EventLoop::Token watch;
  const net::ClientKey key = net::ClientKey::Of(src);
  if (connection* conn = connsMap.Find(key)) {
    if (admission && !admission->TakeDatagram(&conn->rate, now) && packType == kClientPacket) {
      stats->datagrams_dropped_client_rate.Add(1);
      return false;
    }
    fd = conn->udp;
    watch = conn->watch;
    if (conn->lastActivity < now - proxy.ConnTimeout / 4) conn->lastActivity = now;
    // Answers follow the client to whichever address it sends to now: a
    // client that moved on, and the NAT in front of it, expect them from
    // there.
    if (answerPath.packetInfo) conn->local = to;
    // Sending again after an answer proves the client receives at its
    // address.
    if (!conn->confirmed && conn->answered) confirmSession(key);
  } else {
    fd = admitNewClient(packType, src, to, data, now, mayAskOthers, &watch);
    if (fd < 0) return false;
  }
  if (upstreamSaLen == 0) {  // no upstream yet: the datagram is lost
    stats->dropped_no_upstream.Add(1);
    return false;
  }
  uint8_t* out = home->batch.wrapBuffer();
  const size_t len = proxy.encrypter->EncryptTo(data, out);
  if (len == 0) return false;
  // A wrapped datagram leaves at once (epoll), so that the upstream works
  // on it while the next one is wrapped, or with the round's wait
  // (io_uring). A failed send loses this datagram only; OnSent counts it.
  home->loop.SendConnected(fd, watch, out, len);
  return true;
}

void ProxyPart::OnSent(uint64_t arg, const msghdr& msg, ssize_t result) {
  home->loop.AssertInLoopThread();
  if (arg == kListenerArg) {
    DatagramBatch::AnswerSent(&answerPath, msg, result);
  } else if (result < 0) {
    stats->upstream_send_errors.Add(1);
  } else {
    stats->upstream_datagrams_sent.Add(1);
    stats->upstream_sent_bytes.Add(msg.msg_iov[0].iov_len);
  }
}

int ProxyPart::admitNewClient(package_type packType, const net::UdpAddress& src,
                              const net::LocalAddress& to, std::span<const uint8_t> data,
                              int64_t now, bool mayAskOthers, net::EventLoop::Token* watch) {
  if (refuseWhileDraining(packType)) return -1;
  // The limits cost no system call: a refused datagram is only received.
  if (packType == kClientPacket && admission) {
    switch (admission->Check(src, now)) {
      case Admission::Verdict::kAdmit:
        break;
      case Admission::Verdict::kDenied:
        stats->datagrams_dropped_denied.Add(1);
        return refuse(stats->sessions_refused_denied, src, "denied");
      case Admission::Verdict::kPerSourceCap:
        return refuse(stats->sessions_refused_per_source, src, "per-source cap");
      case Admission::Verdict::kNewSessionRate:
        return refuse(stats->sessions_refused_rate, src, "new-session rate");
    }
  }
  std::string error;
  int err = 0;
  int fd = -1;
  uint32_t drops = 0;  // the drop total of a socket taken over
  // A client session counts for the proxy as a whole (maxClients) from its
  // reservation on; every way out below that opens none gives it back.
  struct Reservation {
    Proxy* held = nullptr;
    ~Reservation() {
      if (held != nullptr) held->releaseSession();
    }
  } reservation;
  if (packType == kClientPacket) {
    if (proxy.reserveSession(admission.get())) {
      reservation.held = &proxy;
    } else {
      // At the cap the oldest unconfirmed session makes room: this part's,
      // whose socket the newcomer takes over (its port is the one a fresh
      // bind would find anyway, and taking it over skips a close, a
      // socket, a bind and a connect), else another part's.
      fd = takeOverOldestUnconfirmed("cap", &drops);
      if (fd >= 0 && proxy.reserveSession(admission.get())) {
        reservation.held = &proxy;
      } else if (fd >= 0) {  // another part took the room meanwhile
        ::close(fd);
        proxy.Budget->Give();
        fd = -1;
      }
      if (reservation.held == nullptr) {
        if (mayAskOthers && askOtherPlace(packType, src, to, data, /*atCap=*/true) == Room::kAsked) {
          return -1;  // the datagram comes back once there is room
        }
        return refuse(stats->sessions_refused_cap, src, "cap");
      }
    }
  }
  if (fd < 0 && now < portsShortUntil) {
    fd = takeOverOldestUnconfirmed("no descriptor or port", &drops);
  }
  for (int evicted = 0; fd < 0; ++evicted) {
    fd = openUpstreamSocket(&error, &err);
    if (fd >= 0) break;
    if (IsPortShortage(err)) portsShortUntil = now + kPortShortageMemoryNs;
    if (IsShortage(err) && evicted < kMaxEvictionsPerNewcomer) {
      fd = takeOverOldestUnconfirmed("no descriptor or port", &drops);
      if (fd >= 0) break;
      const Room room =
          mayAskOthers ? askOtherPlace(packType, src, to, data, /*atCap=*/false) : Room::kNone;
      if (room == Room::kMadeHere) continue;
      if (room == Room::kAsked) return -1;  // the datagram comes back once there is room
    }
    if (IsShortage(err)) stats->sessions_refused_no_descriptor.Add(1);
    stats->dial_failures.Add(1);
    proxy.dialFailed.Write({log::Err(error)});
    return -1;
  }
  if (proxy.Logger.Enabled(log::Level::kDebug)) {
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    proxy.Logger.Debug("new client connection: " +
                 net::UdpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), local_len)
                     .String() +
                 " -> " + proxy.BindAddress + ":" + std::to_string(proxy.BindPort) + " -> " +
                 proxy.UpstreamAddress + ":" + std::to_string(proxy.UpstreamPort));
  }
  connection fresh;
  fresh.udp = fd;
  fresh.lastActivity = now;
  fresh.packType = packType;
  fresh.client = src;
  fresh.local = to;
  fresh.opened = now;
  fresh.drops = drops;
  fresh.confirmed = packType == kHeartbeatPacket;  // the relay's own: never closed for room
  const ConnectionTable::Ref ref = connsMap.Insert(net::ClientKey::Of(src), fresh);
  connection* added = connsMap.Get(ref);
  added->watch = home->loop.WatchReceive(fd, this, ref.Pack(), static_cast<size_t>(proxy.BufferSize));
  if (added->watch == 0) {
    // Unwatched, the socket's answers would vanish while the client's own
    // datagrams kept the connection alive: close it, the next datagram
    // tries again.
    const int watchErr = errno;
    connsMap.Erase(ref.slot);
    ::close(fd);
    proxy.Budget->Give();
    stats->dial_failures.Add(1);
    proxy.dialFailed.Write({log::Err("watch udp socket: " + ErrnoText(watchErr))});
    return -1;
  }
  *watch = added->watch;
  // Opened while the sockets stop for a handover: this one stops too.
  if (frozen) home->loop.StopReceiving(fd, added->watch);
  if (packType == kHeartbeatPacket) ++heartbeatConns;
  if (packType == kClientPacket && admission) {
    admission->Opened(src, now);
    admission->TakeDatagram(&added->rate, now);  // the opening datagram counts too
  }
  stats->connections_opened.Add(1);
  sessionsChanged();
  reservation.held = nullptr;  // the session keeps its place
  return fd;
}

int ProxyPart::openUpstreamSocket(std::string* error, int* err) {
  // The process keeps a reserve of descriptors for everything but sessions.
  if (!proxy.Budget->TryTake()) {
    *err = EMFILE;
    *error = SocketError(proxy.client, "socket", *err);
    return -1;
  }
  const int family = upstreamFamily;
  int fd = net::OpenUdp(family);
  if (fd < 0) {
    *err = errno;
    *error = SocketError(proxy.client, "socket", *err);
    proxy.Budget->Give();
    return -1;
  }
  if (family == AF_INET6) net::SetV6Only(fd, true);
  prepareUpstreamSocket(fd);
  if (net::BindTo(fd, upstreamLocal, family) != 0) {
    *err = errno;
    *error = SocketError(proxy.client, "bind", *err);
    ::close(fd);
    proxy.Budget->Give();
    return -1;
  }
  // Without its association the socket would send nowhere while its
  // client's traffic kept it open.
  *err = connectUpstream(fd);
  if (*err != 0) {
    *error = "dial udp " + upstream.String() + ": connect: " + ErrnoText(*err);
    ::close(fd);
    proxy.Budget->Give();
    return -1;
  }
  return fd;
}

// Upstream-facing sockets take the upstream's family. They are bound to the
// bind address, or to their family's wildcard when that is a wildcard; from
// a bind address of the other family the upstream cannot be reached, and
// datagrams are dropped as without an upstream.
void ProxyPart::aimUpstream() {
  const int bindFamily = proxy.client.is_ipv4() ? AF_INET : AF_INET6;
  int family = upstream.empty() ? bindFamily : upstream.is_ipv4() ? AF_INET : AF_INET6;
  const bool reachable = family == bindFamily || proxy.client.is_unspecified();
  if (!reachable) family = bindFamily;
  upstreamFamily = family;
  upstreamLocal = proxy.client.is_unspecified() ? net::UdpAddress::Wildcard(family, 0) : proxy.client;
  sockaddr_storage sa;
  upstreamSaLen = reachable ? upstream.ToSockaddr(family, &sa) : 0;
}

// Receive buffers that hold a burst of answers to one client until the
// loop comes round, and drops reported when they overflow all the same.
void ProxyPart::prepareUpstreamSocket(int fd) {
  net::ForceReceiveBuffer(fd, kUpstreamBufferBytes);
  net::ReportDrops(fd);
  if (proxy.MaxQueueDelay > 0 || metrics::kCounting) net::ReportArrival(fd);
}

// Upstream-facing sockets are connected to the upstream: the kernel then
// skips the route lookup on every send.
int ProxyPart::connectUpstream(int fd) {
  // Without an upstream an earlier association is dropped.
  if (upstreamSaLen == 0) return net::Dissolve(fd) == 0 ? 0 : errno;
  sockaddr_storage sa;
  const socklen_t len = upstream.ToSockaddr(upstreamFamily, &sa);
  return net::ConnectTo(fd, sa, len) == 0 ? 0 : errno;
}

// ---- sessions under pressure ----

void ProxyPart::confirmSession(const net::ClientKey& key) {
  connsMap.Confirm(connsMap.SlotOf(key));
  sessionsChanged();
}

int ProxyPart::releaseOldestUnconfirmed(const char* reason, uint32_t* drops) {
  home->loop.AssertInLoopThread();
  const uint32_t slot = connsMap.OldestUnconfirmed();
  connection* conn = connsMap.At(slot);
  if (conn == nullptr) return -1;
  proxy.clientEvicted.Write({log::Str("client", conn->client.String()), log::Str("reason", reason)});
  stats->sessions_evicted.Add(1);
  *drops = conn->drops;
  return releaseConnection(slot);
}

int ProxyPart::takeOverOldestUnconfirmed(const char* reason, uint32_t* drops) {
  const int fd = releaseOldestUnconfirmed(reason, drops);
  if (fd >= 0) net::DiscardPending(fd, kMaxDiscardedOnTakeOver);  // meant for the evicted client
  return fd;
}

bool ProxyPart::evictOldestUnconfirmed(const char* reason) {
  uint32_t drops;
  const int fd = releaseOldestUnconfirmed(reason, &drops);
  if (fd < 0) return false;
  ::close(fd);
  proxy.Budget->Give();
  return true;
}

// At maxClients, which holds for the proxy as a whole, the oldest
// unconfirmed session of another part of this proxy makes room. A shortage
// is process-wide (descriptors) or host-wide (ports): such a session of
// this proxy's other parts makes room first, else that of any other proxy.
// On this loop it is closed at once; on another loop that loop closes it
// and hands the datagram back here.
ProxyPart::Room ProxyPart::askOtherPlace(package_type packType, const net::UdpAddress& src,
                                         const net::LocalAddress& to,
                                         std::span<const uint8_t> data, bool atCap) {
  std::shared_ptr<EvictionBoard::Place> other = proxy.Board->Oldest(boardPlace.get(), &proxy);
  if (!other && !atCap) other = proxy.Board->Oldest(boardPlace.get());
  if (!other) return Room::kNone;
  const char* reason = atCap ? "cap" : "no descriptor or port";
  if (other->loop == &home->loop) return other->evict(reason) ? Room::kMadeHere : Room::kNone;
  if (pendingRetries >= kMaxPendingRetries) return Room::kNone;
  ++pendingRetries;
  net::EventLoop* mine = &home->loop;
  other->loop->Post([other, mine, reason, life = lifeline, packType, src, to,
                     payload = std::vector<uint8_t>(data.begin(), data.end())] {
    other->evict(reason);
    mine->Post([life, packType, src, to, payload] {
      if (life->part != nullptr) life->part->retryNewClient(packType, src, to, payload);
    });
  });
  return Room::kAsked;
}

void ProxyPart::retryNewClient(package_type packType, const net::UdpAddress& src,
                               const net::LocalAddress& to, const std::vector<uint8_t>& data) {
  home->loop.AssertInLoopThread();
  --pendingRetries;
  handleClientPacket(packType, src, to, data, net::MonotonicNanos(), /*mayAskOthers=*/false);
}

int ProxyPart::refuse(metrics::Counter& counter, const net::UdpAddress& src, const char* reason) {
  counter.Add(1);
  proxy.clientRefused.Write({log::Str("client", src.String()), log::Str("reason", reason)});
  return -1;
}

void ProxyPart::sessionsChanged() {
  const size_t unconfirmed = connsMap.unconfirmed();
  stats->client_connections.Set(connsMap.size());
  stats->sessions_unconfirmed.Set(unconfirmed);
  stats->sessions_confirmed.Set(connsMap.size() - unconfirmed);
  const connection* oldest = connsMap.At(connsMap.OldestUnconfirmed());
  publishOldest(oldest != nullptr ? oldest->opened : EvictionBoard::kNoneOpen);
}

// A part that never had an unconfirmed session has nothing to offer: it
// stays off the board, which others then search without it.
void ProxyPart::publishOldest(int64_t opened) {
  if (!boardPlace) {
    if (opened == EvictionBoard::kNoneOpen) return;
    boardPlace = std::make_shared<EvictionBoard::Place>();
    boardPlace->loop = &home->loop;
    boardPlace->owner = &proxy;
    boardPlace->evict = [life = lifeline](const char* reason) {
      return life->part != nullptr && life->part->evictOldestUnconfirmed(reason);
    };
    proxy.Board->Join(boardPlace);
  }
  boardPlace->Publish(opened);
}

// ---- upstream → client ----

void ProxyPart::clientConnectionReadLoop(ConnectionTable::Ref ref) {
  DatagramBatch& b = home->batch;
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    connection* conn = connsMap.Get(ref);
    if (conn == nullptr) return;  // ended earlier in this round
    const int n = b.ReceiveAnswers(conn->udp, static_cast<size_t>(proxy.BufferSize),
                                   home->loop.Received(conn->watch));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // A connected socket reports ICMP errors about earlier datagrams here
      // (an unreachable or filtered upstream); that is no failure of the
      // socket, and the next answer may well arrive.
      if (net::IsIcmpError(errno)) continue;
      closeConnection(ref.slot);  // a failing socket ends its connection
      stats->connections_failed.Add(1);
      return;
    }
    uint32_t drops;
    if (b.AnswerDrops(n, &drops)) {
      stats->answer_kernel_drops.Add(drops - conn->drops);  // modulo 2^32, like the total
      conn->drops = drops;
    }
    const int64_t now = net::MonotonicNanos();
    QueueAge* age = proxy.MaxQueueDelay > 0 ? &queueAges().answer : nullptr;
    if (age != nullptr) age->Begin(net::RealtimeNanos(), now);
    for (int i = 0; i < n; ++i) {
      const net::UdpAddress from = net::UdpAddress::FromSockaddr(b.AnswerFrom(i), b.AnswerFromLen(i));
      stats->upstream_answers_received.Add(1);
      stats->upstream_answer_received_bytes.Add(b.AnswerData(i).size());
      if (b.AnswerTruncated(i)) stats->answers_truncated.Add(1);
      if (!from.SameEndpoint(upstream)) {  // only the upstream may answer
        stats->answers_refused_sender.Add(1);
        continue;
      }
      conn = connsMap.Get(ref);
      if (conn == nullptr) return;
      conn->lastActivity = now;  // every answer renews the connection
      int64_t arrived;
      if (!b.AnswerArrival(i, &arrived)) arrived = DatagramBatch::kNoArrival;
      if (age != nullptr && conn->packType != kHeartbeatPacket &&
          arrived != DatagramBatch::kNoArrival && age->Expired(arrived)) {
        stats->answers_expired.Add(1);  // the client has moved on
        continue;
      }
      conn->answered = true;
      const std::span<uint8_t> payload = proxy.encrypter->Decrypt(b.AnswerData(i));
      if (payload.data() == nullptr) stats->answers_refused_length.Add(1);
      if (conn->packType == kHeartbeatPacket) {
        uint32_t ack = 0;
        Status st = Proxy::decodeAck(payload, &ack);
        if (!st.ok()) {
          stats->ack_decode_errors.Add(1);
          proxy.Logger.Debug("ACK packet decode error", {log::Err(st.message())});
        } else {
          stats->acks_received.Add(1);
          ackReceived(ack, now);
          stats->heartbeat_replies_sent.Add(1);
          sendHeartbeat(ack, now);
        }
        continue;
      }
      sockaddr_storage to;
      const socklen_t to_len = conn->client.ToSockaddr(answerPath.family, &to);
      b.QueueAnswer(&answerPath, ref.Pack(), payload, reinterpret_cast<sockaddr*>(&to), to_len,
                    conn->local, arrived);
    }
    if (age != nullptr) {
      stats->answer_queue_wait_seconds.Set(static_cast<uint64_t>(age->longestNs() / 1000));
    }
    if (n < b.answerRoom()) return;
  }
}

ProxyPart::QueueAges& ProxyPart::queueAges() {
  if (!ages) {
    ages = std::make_unique<QueueAges>(QueueAges{
        QueueAge(proxy.MaxQueueDelay), QueueAge(proxy.MaxQueueDelay, /*holdOverloaded=*/false)});
  }
  return *ages;
}

// What the age check saw in the batch just taken, for the gauges.
void ProxyPart::publishAges(const QueueAge& age, metrics::Gauge& wait, metrics::Gauge& standing) {
  wait.Set(static_cast<uint64_t>(age.longestNs() / 1000));
  standing.Set(age.standing() ? 1 : 0);
}

// The answers of every socket that was ready in a loop round leave together
// (one system call for many clients) at the end of the round, or before the
// next batch of client datagrams.
void ProxyPart::handlerUpstreamPackets() {
  home->batch.Flush();
}

// The loop sends the answers gathered in a round when the round ends. The
// batch is the loop's, so every proxy placed there sets the same hook.
void ProxyPart::flushAnswersAtRoundEnd() {
  DatagramBatch* batch = &home->batch;
  home->loop.SetRoundEnd([batch] { batch->Flush(); });
}

void ProxyPart::closeConnection(uint32_t slot) {
  const int fd = releaseConnection(slot);
  if (fd < 0) return;
  ::close(fd);
  proxy.Budget->Give();
}

int ProxyPart::releaseConnection(uint32_t slot) {
  connection* conn = connsMap.At(slot);
  if (conn == nullptr) return -1;
  const int fd = conn->udp;
  home->loop.Unwatch(fd, conn->watch);
  if (conn->packType == kHeartbeatPacket) {
    --heartbeatConns;
  } else {
    if (admission) admission->Closed(conn->client, net::MonotonicNanos());
    proxy.releaseSession();
  }
  connsMap.Erase(slot);
  sessionsChanged();
  return fd;
}

}  // namespace zelvar::proxy
