// Proxy: one running relay on one bind port. Client datagrams are wrapped
// and sent to the upstream from an upstream-facing socket of that client's
// own; the upstream's answers are unwrapped and sent back to the client
// from the listening socket.
//
// A proxy owns only its own state (listening socket, client connections,
// upstream address, key material, timers). Its datagram work runs on one
// event loop of the process's pool, shared with other proxies: the
// listener, every connection's reads, the sweeper and the heartbeat are
// handlers and timers on that loop, and the loop's buffers serve them all.
// Re-resolution of the upstream name runs on the process's resolver, which
// hands results to the loop.
//
// Start and Close are called by the registry, from any thread but not at
// the same time as each other's teardown (they serialise on the proxy).
// Everything else runs on the proxy's loop thread: the functions the loop
// calls (readiness, timers, posted tasks) begin with the loop's
// AssertInLoopThread, and the steps they call run only from them, so the
// datagram path checks once per event, not once per datagram.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "log/flood_limit.h"
#include "log/logger.h"
#include "metrics/proxy_stats.h"
#include "net/event_loop.h"
#include "net/lookup.h"
#include "net/resolver.h"
#include "net/timer_queue.h"
#include "net/udp_address.h"
#include "proxy/admission.h"
#include "proxy/queue_age.h"
#include "proxy/connection_table.h"
#include "proxy/datagram_batch.h"
#include "proxy/eviction_board.h"
#include "proxy/heartbeat_wire.h"
#include "proxy/session_budget.h"
#include "proxy/loop_pool.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::proxy {

// Kind of a datagram handed to the client-packet path.
using package_type = int64_t;
inline constexpr package_type kClientPacket = 0;
inline constexpr package_type kHeartbeatPacket = 1;

class Proxy : private net::EventLoop::Handler {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Resolves, opens the listening socket and places the proxy on a loop.
  // Every failure is logged; a proxy that cannot listen stays inert.
  void Start() EXCLUDES(lifecycleMu);
  // Stops relaying and closes every socket; returns once the proxy's loop
  // has let go of it. Safe to call more than once.
  void Close();

  // Decodes an ACK packet (at least 16 bytes: MagicSDP, a non-zero ACK).
  static Status decodeAck(std::span<const uint8_t> packet, uint32_t* ack);
  // The 16-byte heartbeat for sequence number `seq` with ACK value `ack`.
  static void buildHeartbeat(uint32_t ack, uint32_t seq, std::string_view udprandkey,
                             uint8_t out[16]);

  // Whether the proxy listens (started and not closed); any thread.
  bool Listening() EXCLUDES(lifecycleMu);
  // Client sessions open now, the heartbeat's connection not counted; any
  // thread.
  int64_t ClientSessions() const { return clientSessions.load(std::memory_order_relaxed); }

  // The proxy's counters, for any thread to read; they outlive the proxy.
  std::shared_ptr<const metrics::ProxyStats> Stats() const { return stats; }

  // What the proxy was built with; fixed before Start.
  log::Logger Logger;           // carries the proxy's bind port as context
  int64_t BindPort = 0;         // the listening port
  std::string BindAddress;      // the process's bind address
  std::string UpstreamAddress;  // host name or IP literal, re-resolved
  int64_t UpstreamPort = 0;
  bool Debug = false;           // the process's debug switch
  int64_t BufferSize = 0;       // longest datagram read, 1 to 65535 bytes
  int64_t ConnTimeout = 0;  // nanoseconds; 0 or less: no idle closing
  int64_t ResolveTTL = 0;   // nanoseconds; 0 or less: no re-resolution
  std::string Udprandkey;  // decoded random key of the heartbeat CRC
  int64_t vexloHeartbeatInterval = 0;  // nanoseconds; negative: no heartbeat
  // Resolves the bind and upstream texts at Start and the upstream's on
  // every re-resolution; set before Start. The Manager hands over its own.
  net::LookupFn Lookup = &net::UdpAddress::Resolve;
  // Who may open a session (the definition's optional limits); set before
  // Start. None by default.
  AdmissionLimits Limits;
  // Where the proxy shows its oldest unconfirmed session to the others and
  // asks them for room; set before Start. Tests give each their own.
  EvictionBoard* Board = &DefaultEvictionBoard();
  // The sockets all proxies may hold together; set before Start.
  SessionBudget* Budget = &DefaultSessionBudget();
  // Longest a datagram may wait between its arrival in the kernel and its
  // turn in the loop, either way; older ones are dropped and counted.
  // Nanoseconds; 0: no bound. Set before Start.
  int64_t MaxQueueDelay = 0;

 private:
  friend Status GetProxy(bool, const log::Logger&, int64_t, std::string, std::string, int64_t,
                         int64_t, int64_t, int64_t, std::string_view, std::string_view,
                         std::string_view, std::string_view, std::string_view, int64_t,
                         std::unique_ptr<Proxy>*);
  Proxy();

  // Lets work posted for this proxy from elsewhere (resolver results) find
  // out on the loop whether the proxy is still there. Loop thread only
  // after Start.
  struct Lifeline {
    Proxy* proxy;
  };

  int openListener(const net::UdpAddress& bindAddr);
  void attach();    // loop: handlers and timers on
  void teardown();  // loop: everything off, sockets closed
  // Close and the destructor.
  void shutdown() EXCLUDES(lifecycleMu);

  // The datagram's road, in the order it travels.
  void OnReadable(uint64_t arg) override;
  // A send's outcome: upstream sends are counted here, answers by
  // DatagramBatch::AnswerSent.
  void OnSent(uint64_t arg, const msghdr& msg, ssize_t result) override;
  void readLoop();  // listener readable
  // `mayAskOthers`: a shortage may have another proxy close a session and
  // bring this datagram back (once).
  void handleClientPacket(package_type packType, const net::UdpAddress& src,
                          std::span<const uint8_t> data, int64_t now, bool mayAskOthers = true);
  // The one place where a source without a session gets one: the limits,
  // then an upstream-facing socket. Returns the socket (its watch in
  // `watch`), or -1 when the datagram does not go on (refused, failed or
  // waiting for room).
  int admitNewClient(package_type packType, const net::UdpAddress& src,
                     std::span<const uint8_t> data, int64_t now, bool mayAskOthers,
                     net::EventLoop::Token* watch);
  int openUpstreamSocket(std::string* error, int* err);
  void prepareUpstreamSocket(int fd);  // buffer size, drop reports
  void aimUpstream();  // family, local and remote address of new upstream-facing sockets
  // Associates an upstream-facing socket with `upstream`; 0 or an errno.
  int connectUpstream(int fd);
  void clientConnectionReadLoop(ConnectionTable::Ref ref);  // upstream-facing socket readable
  static void publishAges(const QueueAge& age, metrics::Gauge& wait, metrics::Gauge& standing);
  // The queues' ages under maxQueueDelay, made on the first batch.
  struct QueueAges;
  QueueAges& queueAges();
  void handlerUpstreamPackets();                            // queued answers to clients
  void flushAnswersAtRoundEnd();                            // attach: the loop's round-end hook
  void closeConnection(uint32_t slot);
  // Ends a session and returns its socket, still open and counted in the
  // budget, to whoever takes it over.
  int releaseConnection(uint32_t slot);
  // Graceful stop (drain.cc): while the process drains, a datagram from a
  // client without a session is dropped and counted instead of opening one.
  bool refuseWhileDraining(package_type packType);
  void countSession(int64_t delta);

  // Sessions under pressure.
  enum class Room { kNone, kMadeHere, kAsked };
  void confirmSession(const net::ClientKey& key);
  // Ends the oldest unconfirmed session (logged and counted as evicted)
  // and returns its socket; -1 when there is none. `drops`: the socket's
  // drop total so far.
  int releaseOldestUnconfirmed(const char* reason, uint32_t* drops);
  bool evictOldestUnconfirmed(const char* reason);  // and closes the socket
  // As releaseOldestUnconfirmed, the socket emptied for a newcomer.
  int takeOverOldestUnconfirmed(const char* reason, uint32_t* drops);
  Room askOtherProxy(package_type packType, const net::UdpAddress& src,
                     std::span<const uint8_t> data);
  void retryNewClient(package_type packType, const net::UdpAddress& src,
                      const std::vector<uint8_t>& data);
  int refuse(metrics::Counter& counter, const net::UdpAddress& src, const char* reason);
  void sessionsChanged();  // gauges and the board, after an open, close or confirmation
  // Shows the oldest unconfirmed session's opening time on the board; the
  // proxy takes its place there with its first such session.
  void publishOldest(int64_t opened);

  // Upkeep and heartbeat, on the loop.
  void freeIdleSocketsLoop();  // sweeper timer
  void resolveUpstreamLoop(const Status& status, const net::UdpAddress& addr);  // a lookup's result
  void setUpstream(const net::UdpAddress& addr);
  void heartbeatLoop();  // heartbeat timer
  void sendHeartbeat(uint32_t ack, int64_t now);

  Mutex lifecycleMu;  // Start against Close and the destructor
  bool closed GUARDED_BY(lifecycleMu) = false;

  // Set by Start before the proxy is placed on its loop, then owned by the
  // loop thread.
  int listenerConn = -1;            // the listening socket
  LoopPool::Home* home = nullptr;   // null until placed (or when inert)
  net::UdpAddress client;           // bind IP with port 0, for upstream-facing sockets
  net::UdpAddress upstream;         // current upstream; replaced on re-resolution
  socklen_t upstreamSaLen = 0;      // of `upstream` for connect(); 0: none or unreachable
  int upstreamFamily = AF_INET;     // of every upstream-facing socket open now
  net::UdpAddress upstreamLocal;    // where upstream-facing sockets are bound
  std::unique_ptr<tarsk_encrypt::Encrypter> encrypter;
  std::shared_ptr<Lifeline> lifeline;
  net::Resolver::Handle resolving;
  // Written by the loop thread (by Start before the proxy is placed).
  std::shared_ptr<metrics::ProxyStats> stats;
  log::FloodLimitedLog dialFailed;  // "upd proxy failed to dial"
  log::FloodLimitedLog clientRefused;  // "client refused"
  log::FloodLimitedLog clientEvicted;  // "client evicted"

  // Loop thread only.
  AnswerPath answerPath;  // the listening socket as the answers' way out
  net::EventLoop::Token listenerWatch = 0;
  uint32_t listenerDrops = 0;  // the listening socket's drop total, as last reported
  ConnectionTable connsMap;  // client connections by client address
  // What a busy or limited proxy needs, made where it is needed, so that an
  // idle proxy holds none of it.
  std::unique_ptr<Admission> admission;  // from Limits by Start; null without limits
  std::unique_ptr<QueueAges> ages;       // with MaxQueueDelay, from the first batch
  // On Board from the first unconfirmed session until teardown.
  std::shared_ptr<EvictionBoard::Place> boardPlace;
  size_t heartbeatConns = 0;  // connections of kind kHeartbeatPacket (0 or 1)
  int pendingRetries = 0;     // newcomers waiting for another proxy to make room
  // Until then (monotonic ns) the host is taken to be out of source ports:
  // newcomers take over unconfirmed sessions' sockets without trying a bind.
  int64_t portsShortUntil = 0;
  net::TimerQueue::Id sweepTimer;
  net::TimerQueue::Id heartbeatTimer;
  uint32_t seqId = 100;  // sequence number of the last heartbeat sent
  std::atomic<int64_t> clientSessions{0};  // written by the loop thread only
};

// Builds a proxy (not started). Fails when the key material does not make
// an Encrypter.
Status GetProxy(bool debug, const log::Logger& logger, int64_t bindPort, std::string bindAddress,
                std::string upstreamAddress, int64_t upstreamPort, int64_t bufferSize,
                int64_t connTimeout, int64_t resolveTTL, std::string_view aesKey,
                std::string_view aesIV, std::string_view crcKey, std::string_view crcMagic,
                std::string_view udprandKey, int64_t vexloHeartbeatInterval,
                std::unique_ptr<Proxy>* out);

}  // namespace zelvar::proxy
