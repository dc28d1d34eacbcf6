#include "proxy/proxy.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/base64.h"
#include "base/error_text.h"
#include "proxy/wall_clock.h"

namespace zelvar::proxy {
namespace {

// epoll tokens below 2^32 name the proxy's own descriptors; connection
// tokens carry a slot generation (never 0) in their upper half.
constexpr uint64_t kListenerToken = 0;
constexpr uint64_t kWakeToken = 1;
constexpr uint64_t kSweepToken = 2;
constexpr uint64_t kHeartbeatToken = 3;

constexpr int kMaxEvents = 256;
constexpr int kMaxRoundsPerEvent = 8;  // batches taken from one socket before others get a turn
constexpr int kListenerBufferBytes = 8 << 20;
// Limits of one segmented send: the kernel's segment count, and a total
// that keeps the IP datagram it builds under 64 KiB.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 60000;

uint64_t ConnToken(ConnectionTable::Ref ref) {
  return (static_cast<uint64_t>(ref.generation) << 32) | ref.slot;
}

std::string SocketError(const UdpAddress& addr, const char* op, int err) {
  return "listen udp " + addr.String() + ": " + op + ": " + ErrnoText(err);
}

// Sets a socket buffer size, past the system limit when allowed.
void SetBuffer(int fd, int force_opt, int opt, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
  }
}

itimerspec TimerSetting(int64_t first_ns, int64_t period_ns) {
  itimerspec timer{};
  timer.it_value.tv_sec = first_ns / 1000000000;
  timer.it_value.tv_nsec = first_ns % 1000000000;
  timer.it_interval.tv_sec = period_ns / 1000000000;
  timer.it_interval.tv_nsec = period_ns % 1000000000;
  return timer;
}

int64_t ClampPeriod(int64_t ns) { return std::clamp<int64_t>(ns, 1000000, kMaxPeriodNs); }

}  // namespace

// Reusable buffers and message vectors of the datagram paths. Owned and
// used by the loop thread only.
struct Proxy::Batch {
  Batch(size_t buffer_size) : bufSize(buffer_size) {
    inSlots = static_cast<int>(std::clamp<size_t>((512u << 10) / bufSize, 8, 64));
    downSlots = static_cast<int>(std::clamp<size_t>((1u << 20) / bufSize, 16, 256));
    wrapCap = tarsk_encrypt::Encrypter::MaxWrappedSize(bufSize);
    inBuf.resize(bufSize * static_cast<size_t>(inSlots));
    inMsgs.resize(static_cast<size_t>(inSlots));
    inIov.resize(static_cast<size_t>(inSlots));
    inAddr.resize(static_cast<size_t>(inSlots));
    wrapBuf.resize(wrapCap);
    downBuf.resize(bufSize * static_cast<size_t>(downSlots));
    downMsgs.resize(static_cast<size_t>(downSlots));
    downIov.resize(static_cast<size_t>(downSlots));
    downAddr.resize(static_cast<size_t>(downSlots));
    downControl.resize(static_cast<size_t>(downSlots));
    rxMsgs.resize(static_cast<size_t>(downSlots));
    rxIov.resize(static_cast<size_t>(downSlots));
    rxFrom.resize(static_cast<size_t>(downSlots));
    for (int i = 0; i < inSlots; ++i) {
      inIov[i] = {inBuf.data() + static_cast<size_t>(i) * bufSize, bufSize};
    }
    // Receive headers keep their buffers and address slots; before each
    // read only what the kernel rewrites is set again.
    AimReceive(&inMsgs, &inIov, &inAddr);
    for (iovec& v : rxIov) v.iov_len = bufSize;
    AimReceive(&rxMsgs, &rxIov, &rxFrom);
  }

  static void AimReceive(std::vector<mmsghdr>* msgs, std::vector<iovec>* iov,
                         std::vector<sockaddr_storage>* from) {
    for (size_t i = 0; i < msgs->size(); ++i) {
      msghdr& h = (*msgs)[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &(*from)[i];
      h.msg_iov = &(*iov)[i];
      h.msg_iovlen = 1;
    }
  }

  size_t bufSize;
  size_t wrapCap;
  int inSlots, downSlots;

  // Client datagrams read from the listening socket.
  std::vector<uint8_t> inBuf;
  std::vector<mmsghdr> inMsgs;
  std::vector<iovec> inIov;
  std::vector<sockaddr_storage> inAddr;

  // A wrapped datagram leaves at once, so that the upstream can work on it
  // while the next one is wrapped. Upstream-facing sockets are connected to
  // the upstream: the kernel then skips the route lookup on every send.
  std::vector<uint8_t> wrapBuf;
  sockaddr_storage upstreamSa{};
  socklen_t upstreamSaLen = 0;  // 0: no upstream, datagrams are lost

  // Answers waiting to leave the listening socket; their payloads point
  // into downBuf, where the upstream-facing sockets' reads land.
  std::vector<uint8_t> downBuf;
  int downBufUsed = 0;
  std::vector<mmsghdr> downMsgs;
  std::vector<iovec> downIov;
  std::vector<sockaddr_storage> downAddr;
  int downCount = 0;  // messages in downMsgs
  int downIovs = 0;   // payloads in downIov

  // Consecutive answers to one client of one size (the last may be
  // shorter) leave as one segmented send (UDP GSO): one pass through the
  // sending stack instead of one per datagram (measured 8-9 % less CPU per
  // round trip with 16 datagrams in flight per client). The client still
  // receives separate datagrams. Turned off for good when the kernel or the
  // device cannot segment; after a route refused a segment size, answers
  // of `gsoTooLong` bytes or more are not grouped.
  union SegmentControl {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<SegmentControl> downControl;
  bool gso = true;
  size_t gsoTooLong = 65536;
  uint64_t groupConn = 0;  // connection of the last message, 0: none open
  size_t groupSegment = 0;
  size_t groupBytes = 0;

  // Adds an answer to the last message when it may travel in the same
  // segmented send; false: it needs a message of its own.
  bool joinGroup(uint64_t conn, size_t len) {
    if (groupConn != conn || len == 0 || len > groupSegment || groupBytes + len > kMaxGsoBytes) {
      return false;
    }
    msghdr& h = downMsgs[static_cast<size_t>(downCount - 1)].msg_hdr;
    if (h.msg_iovlen >= kMaxGsoSegments) return false;
    if (++h.msg_iovlen == 2) {
      SegmentControl& c = downControl[static_cast<size_t>(downCount - 1)];
      c.align.cmsg_level = SOL_UDP;
      c.align.cmsg_type = UDP_SEGMENT;
      c.align.cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t segment = static_cast<uint16_t>(groupSegment);
      std::memcpy(CMSG_DATA(&c.align), &segment, sizeof segment);
      h.msg_control = &c;
      h.msg_controllen = sizeof c;
    }
    groupBytes += len;
    if (len < groupSegment) groupConn = 0;  // a shorter one ends the group
    return true;
  }

  // Starts a message of its own for an answer.
  msghdr& newMessage(uint64_t conn, size_t len) {
    msghdr& h = downMsgs[static_cast<size_t>(downCount++)].msg_hdr;
    h = msghdr{};
    const bool groupable = gso && len > 0 && len < gsoTooLong;
    groupConn = groupable ? conn : 0;
    groupSegment = len;
    groupBytes = len;
    return h;
  }
  std::vector<mmsghdr> rxMsgs;
  std::vector<iovec> rxIov;
  std::vector<sockaddr_storage> rxFrom;
};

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
  p->stats = std::make_shared<metrics::ProxyStats>();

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
  UdpAddress::Resolve("127.0.0.255:1000", &p->hbMockUpstreamAddr);
  p->dialFailed = log::FloodLimitedLog(p->Logger, log::Level::kError, "upd proxy failed to dial");
  *out = std::move(p);
  return Status::Ok();
}

Proxy::~Proxy() {
  // Stop silently: only Close() announces itself.
  bool was_closed = closed.exchange(true);
  if (loopThread.joinable()) {
    if (!was_closed) post([this] { stopping = true; });
    loopThread.join();
  }
  {
    std::lock_guard<std::mutex> lock(resolverMu);
  }
  resolverCv.notify_all();
  if (resolverThread.joinable()) resolverThread.join();
  connsMap.ForEach([](uint32_t, connection& c) { ::close(c.udp); });
  for (int fd : {listenerConn, epollFd, wakeFd, sweepTimerFd, heartbeatTimerFd}) {
    if (fd >= 0) ::close(fd);
  }
}

int Proxy::openUpstreamSocket(std::string* error) {
  int fd = ::socket(listenerFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = SocketError(client, "socket", errno);
    return -1;
  }
  if (listenerFamily == AF_INET6) {
    int off = client.is_ipv4() ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage sa;
  socklen_t len = client.ToSockaddr(listenerFamily, &sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    *error = SocketError(client, "bind", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void Proxy::Start() {
  UdpAddress bindAddr;
  Status st = UdpAddress::Resolve(BindAddress + ":" + std::to_string(BindPort), &bindAddr);
  if (!st.ok()) {
    Logger.Error("error resolving bind address", {log::Err(st.message())});
    return;
  }
  stats->MarkStarted(MonotonicNanos());
  st = UdpAddress::Resolve(UpstreamAddress + ":" + std::to_string(UpstreamPort), &upstream);
  (st.ok() ? stats->resolutions : stats->resolution_failures).Add(1);
  stats->upstream_resolved.Set(st.ok() ? 1 : 0);
  if (!st.ok()) {
    upstream = UdpAddress();
    Logger.Error("error resolving upstream address", {log::Err(st.message())});
  }
  client = bindAddr;
  client.set_port(0);

  // The IPv4 wildcard listens on both families where the host has IPv6.
  listenerFamily = bindAddr.family();
  int fd = -1;
  if (bindAddr.is_ipv4() && bindAddr.is_unspecified()) {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      listenerFamily = AF_INET6;
      int off = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
  }
  if (fd < 0) {
    listenerFamily = bindAddr.family();
    fd = ::socket(listenerFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    Logger.Error("error listening on bind port",
                 {log::Err(SocketError(bindAddr, "socket", errno))});
    return;
  }
  SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kListenerBufferBytes);
  SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kListenerBufferBytes);
  sockaddr_storage sa;
  socklen_t len = bindAddr.ToSockaddr(listenerFamily, &sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    int err = errno;
    ::close(fd);
    Logger.Error("error listening on bind port", {log::Err(SocketError(bindAddr, "bind", err))});
    return;
  }
  listenerConn = fd;
  batch = std::make_unique<Batch>(static_cast<size_t>(BufferSize));
  batch->upstreamSaLen = upstream.ToSockaddr(listenerFamily, &batch->upstreamSa);
  upstreamText = upstream.String();

  epollFd = epoll_create1(EPOLL_CLOEXEC);
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto watch = [this](int wfd, uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wfd, &ev);
  };
  watch(listenerConn, kListenerToken);
  watch(wakeFd, kWakeToken);

  Logger.Info("UDP Proxy started!");
  if (ConnTimeout > 0) {
    int64_t period = ClampPeriod(ConnTimeout);
    sweepTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec timer = TimerSetting(period, period);
    timerfd_settime(sweepTimerFd, 0, &timer, nullptr);
    watch(sweepTimerFd, kSweepToken);
  } else {
    Logger.Warn("be warned that running without timeout to clients may be dangerous");
  }
  if (ResolveTTL > 0) {
    try {
      resolverThread = std::thread([this] { resolveUpstreamLoop(); });
    } catch (const std::system_error& e) {
      Logger.Error("resolve error", {log::Err(e.what())});
    }
  } else {
    Logger.Warn("not refreshing upstream addr");
  }
  if (vexloHeartbeatInterval >= 0) {
    Logger.Info("Launch Heartbeat Thread");
    heartbeatTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec timer = TimerSetting(1, ClampPeriod(vexloHeartbeatInterval));
    timerfd_settime(heartbeatTimerFd, 0, &timer, nullptr);
    watch(heartbeatTimerFd, kHeartbeatToken);
  }
  try {
    loopThread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Without its loop the proxy stays inert, like one that cannot listen.
    Logger.Error("error listening on bind port", {log::Err(e.what())});
  }
}

void Proxy::Close() {
  Logger.Warn("Closing proxy");
  if (closed.exchange(true)) return;
  if (loopThread.joinable()) {
    post([this] {
      std::vector<uint32_t> slots;
      connsMap.ForEach([&](uint32_t slot, connection&) { slots.push_back(slot); });
      for (uint32_t slot : slots) closeConnection(slot);
      stats->connections_removed.Add(slots.size());
      ::close(listenerConn);
      listenerConn = -1;
      stopping = true;
    });
    loopThread.join();
  } else if (listenerConn >= 0) {
    ::close(listenerConn);
    listenerConn = -1;
  }
  {
    std::lock_guard<std::mutex> lock(resolverMu);
  }
  resolverCv.notify_all();
  if (resolverThread.joinable()) resolverThread.join();
}

void Proxy::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(postedMu);
    posted.push_back(std::move(task));
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd, &one, sizeof one);
  (void)ignored;
}

void Proxy::runPosted() {
  uint64_t count;
  ssize_t ignored = ::read(wakeFd, &count, sizeof count);
  (void)ignored;
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(postedMu);
    tasks.swap(posted);
  }
  for (auto& task : tasks) task();
}

void Proxy::run() {
  epoll_event events[kMaxEvents];
  // The answers of all sockets that are ready in one round leave together
  // at its end (one system call for many clients), or before the
  // listener's batch so that they do not wait behind it.
  while (!stopping) {
    int n = waitEvents(events);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logger.Error("error", {log::Err(ErrnoText(errno))});
      break;
    }
    for (int i = 0; i < n && !stopping; ++i) {
      uint64_t token = events[i].data.u64;
      if (token >> 32 != 0) {
        clientConnectionReadLoop(ConnectionTable::Ref{static_cast<uint32_t>(token),
                                                      static_cast<uint32_t>(token >> 32)});
      } else if (token == kListenerToken) {
        handlerUpstreamPackets();
        readLoop();
      } else if (token == kWakeToken) {
        runPosted();
      } else if (token == kSweepToken) {
        uint64_t expirations;
        ssize_t ignored = ::read(sweepTimerFd, &expirations, sizeof expirations);
        (void)ignored;
        freeIdleSocketsLoop();
      } else if (token == kHeartbeatToken) {
        uint64_t expirations;
        ssize_t ignored = ::read(heartbeatTimerFd, &expirations, sizeof expirations);
        (void)ignored;
        heartbeatLoop();
      }
    }
    if (!stopping) handlerUpstreamPackets();
  }
}

int Proxy::waitEvents(epoll_event* events) {
  const int64_t start = MonotonicNanos();
  if (idleSpin.CheckDue(start)) {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) idleSpin.Preemptions(start, usage.ru_nivcsw);
  }
  if (const int64_t budget = idleSpin.Budget(start); budget > 0) {
    int n;
    do {
      n = epoll_wait(epollFd, events, kMaxEvents, 0);
    } while (n == 0 && MonotonicNanos() - start < budget);
    idleSpin.Polled(n > 0);
    if (n != 0) return n;
  }
  return epoll_wait(epollFd, events, kMaxEvents, -1);
}

void Proxy::readLoop() {
  Batch& b = *batch;
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    for (int i = 0; i < b.inSlots; ++i) b.inMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    int n = recvmmsg(listenerConn, b.inMsgs.data(), static_cast<unsigned>(b.inSlots),
                     MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Logger.Error("error", {log::Err(ErrnoText(errno))});
      return;
    }
    int64_t now = WallClockNanos();
    for (int i = 0; i < n; ++i) {
      UdpAddress src = UdpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&b.inAddr[i]),
                                                b.inMsgs[i].msg_hdr.msg_namelen);
      stats->client_datagrams_received.Add(1);
      stats->client_received_bytes.Add(b.inMsgs[i].msg_len);
      if (b.inMsgs[i].msg_hdr.msg_flags & MSG_TRUNC) stats->client_datagrams_truncated.Add(1);
      // Longer datagrams were cut to the buffer size by the kernel.
      handleClientPacket(kClientPacket, src,
                         std::span<const uint8_t>(static_cast<uint8_t*>(b.inIov[i].iov_base),
                                                  b.inMsgs[i].msg_len),
                         now);
    }
    if (n < b.inSlots) return;
  }
}

void Proxy::handleClientPacket(package_type packType, const UdpAddress& src,
                               std::span<const uint8_t> data, int64_t now) {
  Batch& b = *batch;
  ClientKey key = ClientKey::Of(src);
  uint8_t* out = b.wrapBuf.data();
  size_t len = encrypter->EncryptTo(data, out);

  int fd;
  if (connection* conn = connsMap.Find(key)) {
    fd = conn->udp;
    if (conn->lastActivity < now - ConnTimeout / 4) conn->lastActivity = now;
  } else {
    std::string error;
    fd = openUpstreamSocket(&error);
    if (fd < 0) {
      stats->dial_failures.Add(1);
      dialFailed.Write({log::Err(error)});
      return;
    }
    if (Logger.Enabled(log::Level::kDebug)) {
      sockaddr_storage local{};
      socklen_t local_len = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
      std::string line = "new client connection: " +
                         UdpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), local_len)
                             .String() +
                         " -> " + BindAddress + ":" + std::to_string(BindPort) + " -> " +
                         UpstreamAddress + ":" + std::to_string(UpstreamPort);
      Logger.Debug(line);
    }
    connectUpstream(fd);
    ConnectionTable::Ref ref = connsMap.Insert(key, connection{fd, now, packType, src});
    stats->connections_opened.Add(1);
    stats->client_connections.Set(connsMap.size());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ConnToken(ref);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
  if (b.upstreamSaLen == 0) {  // no upstream yet: the datagram is lost
    stats->dropped_no_upstream.Add(1);
    return;
  }
  if (len == 0) return;
  // A failed send loses this datagram only.
  ssize_t sent;
  do {
    sent = ::send(fd, out, len, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    stats->upstream_send_errors.Add(1);
  } else {
    stats->upstream_datagrams_sent.Add(1);
    stats->upstream_sent_bytes.Add(len);
  }
}

void Proxy::connectUpstream(int fd) {
  Batch& b = *batch;
  if (b.upstreamSaLen > 0) {
    ::connect(fd, reinterpret_cast<const sockaddr*>(&b.upstreamSa), b.upstreamSaLen);
  } else {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;  // dissolves an earlier association
    ::connect(fd, &unspec, sizeof unspec);
  }
}

void Proxy::handlerUpstreamPackets() {
  Batch& b = *batch;
  int sent = 0;
  while (sent < b.downCount) {
    int r = sendmmsg(listenerConn, b.downMsgs.data() + sent,
                     static_cast<unsigned>(b.downCount - sent), 0);
    if (r > 0) {
      for (int k = sent; k < sent + r; ++k) {
        countDelivered(b.downMsgs[static_cast<size_t>(k)].msg_hdr);
      }
      sent += r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A failed send loses that message only; a refused segmented send goes
    // out again as separate datagrams.
    msghdr& h = b.downMsgs[static_cast<size_t>(sent)].msg_hdr;
    if (r < 0 && h.msg_iovlen > 1) {
      if (errno == EINVAL || errno == EMSGSIZE) {
        b.gsoTooLong = std::min(b.gsoTooLong, h.msg_iov[0].iov_len);  // longer than the route takes
      } else if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        b.gso = false;  // no segmentation on this system or device
      }
      msghdr one = h;
      one.msg_control = nullptr;
      one.msg_controllen = 0;
      one.msg_iovlen = 1;
      for (size_t i = 0; i < h.msg_iovlen; ++i) {
        one.msg_iov = &h.msg_iov[i];
        ssize_t r1;
        do {
          r1 = ::sendmsg(listenerConn, &one, 0);
        } while (r1 < 0 && errno == EINTR);
        if (r1 < 0) {
          stats->client_send_errors.Add(1);
        } else {
          countDelivered(one);
        }
      }
    } else {
      stats->client_send_errors.Add(h.msg_iovlen);
    }
    ++sent;
  }
  b.downCount = 0;
  b.downIovs = 0;
  b.groupConn = 0;
  b.downBufUsed = 0;
}

void Proxy::clientConnectionReadLoop(ConnectionTable::Ref ref) {
  Batch& b = *batch;
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    connection* conn = connsMap.Get(ref);
    if (conn == nullptr) return;  // ended earlier in this round
    if (b.downSlots - b.downBufUsed < 8) handlerUpstreamPackets();
    int room = std::min(b.downSlots - b.downBufUsed, 64);
    for (int i = 0; i < room; ++i) {
      // Answers land in the next free slots of downBuf.
      int slot = b.downBufUsed + i;
      b.rxIov[i].iov_base = b.downBuf.data() + static_cast<size_t>(slot) * b.bufSize;
      b.rxMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n = recvmmsg(conn->udp, b.rxMsgs.data(), static_cast<unsigned>(room), MSG_DONTWAIT,
                     nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // A connected socket reports an unreachable upstream here; that is no
      // failure of the socket, and the next answer may well arrive.
      if (errno == ECONNREFUSED) continue;
      closeConnection(ref.slot);  // a failing socket ends its connection
      stats->connections_failed.Add(1);
      return;
    }
    b.downBufUsed += n;
    int64_t now = WallClockNanos();
    for (int i = 0; i < n; ++i) {
      UdpAddress from = UdpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&b.rxFrom[i]),
                                                 b.rxMsgs[i].msg_hdr.msg_namelen);
      stats->upstream_answers_received.Add(1);
      stats->upstream_answer_received_bytes.Add(b.rxMsgs[i].msg_len);
      if (b.rxMsgs[i].msg_hdr.msg_flags & MSG_TRUNC) stats->answers_truncated.Add(1);
      if (!from.SameEndpoint(upstream)) {  // only the upstream may answer
        stats->answers_refused_sender.Add(1);
        continue;
      }
      conn = connsMap.Get(ref);
      if (conn == nullptr) return;
      conn->lastActivity = now;  // every answer renews the connection
      std::span<uint8_t> payload = encrypter->Decrypt(std::span<uint8_t>(
          static_cast<uint8_t*>(b.rxIov[i].iov_base), b.rxMsgs[i].msg_len));
      if (payload.data() == nullptr) stats->answers_refused_length.Add(1);
      if (conn->packType == kHeartbeatPacket) {
        uint32_t ack = 0;
        Status st = decodeAck(payload, &ack);
        if (!st.ok()) {
          stats->ack_decode_errors.Add(1);
          Logger.Debug("ACK packet decode error", {log::Err(st.message())});
        } else {
          stats->acks_received.Add(1);
          stats->heartbeat_replies_sent.Add(1);
          sendHeartbeat(ack, now);
        }
        continue;
      }
      if (b.downIovs == b.downSlots) handlerUpstreamPackets();
      iovec& payloadIov = b.downIov[static_cast<size_t>(b.downIovs++)];
      payloadIov = {payload.data(), payload.size()};
      if (b.joinGroup(ConnToken(ref), payload.size())) continue;
      sockaddr_storage& to = b.downAddr[static_cast<size_t>(b.downCount)];
      msghdr& h = b.newMessage(ConnToken(ref), payload.size());
      h.msg_namelen = conn->client.ToSockaddr(listenerFamily, &to);
      h.msg_name = &to;
      h.msg_iov = &payloadIov;
      h.msg_iovlen = 1;
    }
    if (n < room) return;
  }
}

void Proxy::setUpstream(const UdpAddress& addr) {
  upstream = addr;
  batch->upstreamSaLen = upstream.ToSockaddr(listenerFamily, &batch->upstreamSa);
  connsMap.ForEach([this](uint32_t, connection& conn) { connectUpstream(conn.udp); });
  stats->upstream_changes.Add(1);
  stats->upstream_resolved.Set(1);
}

void Proxy::closeConnection(uint32_t slot) {
  connection* conn = connsMap.At(slot);
  if (conn == nullptr) return;
  epoll_ctl(epollFd, EPOLL_CTL_DEL, conn->udp, nullptr);
  ::close(conn->udp);
  connsMap.Erase(slot);
  stats->client_connections.Set(connsMap.size());
}

void Proxy::countDelivered(const msghdr& h) {
  size_t bytes = 0;
  for (size_t i = 0; i < h.msg_iovlen; ++i) bytes += h.msg_iov[i].iov_len;
  stats->client_answers_sent.Add(h.msg_iovlen);
  stats->client_answer_sent_bytes.Add(bytes);
}

}  // namespace zelvar::proxy
