// ProxyPart: the share of one proxy that one event loop serves. A proxy has
// one part, or one per loop it is spread over (the definition's `loops`),
// each with a listening socket of its own on the bind port; the kernel
// hands each source address to one part for as long as the proxy runs
// (net/source_spread.h), so a client's session lives on one loop.
//
// A part holds everything its loop touches per datagram: its listening
// socket and answer path, its client table with each session's
// upstream-facing socket, its admission state (per source address, which
// the spread keeps on one part), its queue ages, its copy of the upstream
// address, its sweeper and its counters. What holds for the proxy as a
// whole (the definition, the key material, the session count under
// maxClients, the heartbeat and the re-resolution) is the Proxy's; the
// first part runs the heartbeat and hears the resolver, and hands a new
// upstream address to the other parts on their loops.
//
// Everything here runs on the part's loop thread once the part is placed
// there; the Proxy sets a part up before that and takes it down there.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "metrics/proxy_stats.h"
#include "net/event_loop.h"
#include "net/timer_queue.h"
#include "net/udp_address.h"
#include "proxy/admission.h"
#include "proxy/connection_table.h"
#include "proxy/datagram_batch.h"
#include "proxy/eviction_board.h"
#include "proxy/loop_pool.h"
#include "proxy/queue_age.h"
#include "upgrade/handover_format.h"

namespace zelvar::proxy {

class Proxy;

// Kind of a datagram handed to the client-packet path.
using package_type = int64_t;
inline constexpr package_type kClientPacket = 0;
inline constexpr package_type kHeartbeatPacket = 1;

class ProxyPart : private net::EventLoop::Handler {
 public:
  ProxyPart(Proxy& proxy, std::shared_ptr<metrics::ProxyStats> stats);
  ~ProxyPart();
  ProxyPart(const ProxyPart&) = delete;
  ProxyPart& operator=(const ProxyPart&) = delete;

  // This part's counters; for any thread to read, they outlive the part.
  const std::shared_ptr<metrics::ProxyStats>& Stats() const { return stats; }

 private:
  friend class Proxy;

  // Lets work posted for this part from elsewhere (resolver results,
  // eviction requests and their answers) find out on the loop whether the
  // part is still there. Loop thread only after Start.
  struct Lifeline {
    ProxyPart* part;
  };

  static constexpr uint64_t kListenerArg = 0;  // connection arguments are never 0

  // Opens the listening socket; `group`: it joins the port's reuse group.
  // Logs a failure; false then.
  bool openListener(const net::UdpAddress& bindAddr, bool group);
  void closeListener();  // before the part was placed
  void attach();         // loop: handlers and timers on
  void prepareAnswers();  // loop: the answer path, ahead of attach (once)
  void teardown();       // loop: everything off, sockets closed
  bool first() const;    // the part that runs the heartbeat

  // The datagram's road, in the order it travels.
  void OnReadable(uint64_t arg) override;
  // A send's outcome: upstream sends are counted here, answers by
  // DatagramBatch::AnswerSent.
  void OnSent(uint64_t arg, const msghdr& msg, ssize_t result) override;
  void readLoop();  // listener readable
  // `to`: the local address the datagram was sent to, on a wildcard bind.
  // `mayAskOthers`: a shortage may have another proxy (or another part of
  // this one, at maxClients) close a session and bring this datagram back
  // (once).
  // Returns whether the wrapped datagram was handed on for sending.
  bool handleClientPacket(package_type packType, const net::UdpAddress& src,
                          const net::LocalAddress& to, std::span<const uint8_t> data,
                          int64_t now, bool mayAskOthers = true);
  // The one place where a source without a session gets one: the limits,
  // then an upstream-facing socket. Returns the socket (its watch in
  // `watch`), or -1 when the datagram does not go on (refused, failed or
  // waiting for room).
  int admitNewClient(package_type packType, const net::UdpAddress& src,
                     const net::LocalAddress& to, std::span<const uint8_t> data, int64_t now,
                     bool mayAskOthers, net::EventLoop::Token* watch);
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
  // Has the oldest unconfirmed session of another place on the board
  // closed for this newcomer: of another part of this proxy, or for a
  // shortage (`atCap` false) of any other proxy when they have none.
  Room askOtherPlace(package_type packType, const net::UdpAddress& src,
                     const net::LocalAddress& to, std::span<const uint8_t> data, bool atCap);
  void retryNewClient(package_type packType, const net::UdpAddress& src,
                      const net::LocalAddress& to, const std::vector<uint8_t>& data);
  int refuse(metrics::Counter& counter, const net::UdpAddress& src, const char* reason);
  void sessionsChanged();  // gauges and the board, after an open, close or confirmation
  // Shows the oldest unconfirmed session's opening time on the board; the
  // part takes its place there with its first such session.
  void publishOldest(int64_t opened);

  // Live upgrade (handover.cc). The old process hands the listening socket
  // over while it serves, then stops every socket of the part, exports the
  // sessions, and resumes if the upgrade fails; the new one adopts the
  // listening socket before the part is placed and imports the sessions on
  // the loop before attach.
  bool adoptListener(int fd);  // false: not a datagram socket of a known family
  bool stopReceiving();        // loop; false when the loop refused for a socket
  bool receivingStopped();     // loop: all the loop took was handled
  void resumeReceiving();      // loop
  void exportSessions(uint32_t proxyIndex, uint32_t partIndex,
                      std::vector<upgrade::Record>* out);  // loop, stopped
  void importSession(const upgrade::SessionState& s);  // loop, before attach

  // Upkeep and heartbeat, on the loop.
  void freeIdleSocketsLoop();  // sweeper timer
  // A lookup's result (first part): counted, logged, and a new address
  // handed to every part.
  void resolveUpstreamLoop(const Status& status, const net::UdpAddress& addr);
  void setUpstream(const net::UdpAddress& addr);  // this part's sockets
  void heartbeatLoop();  // heartbeat timer
  // Returns whether the heartbeat was handed on for sending.
  bool sendHeartbeat(uint32_t ack, int64_t now);
  // An ACK read at `now`: the round trip of the periodic heartbeat it
  // acknowledges, when it carries that heartbeat's sequence number.
  void ackReceived(uint32_t ack, int64_t now);

  Proxy& proxy;
  std::shared_ptr<Lifeline> lifeline;
  // Written by the loop thread (by Start before the part is placed).
  std::shared_ptr<metrics::ProxyStats> stats;

  // Set by Start before the part is placed on its loop, then owned by the
  // loop thread.
  LoopPool::Home* home = nullptr;  // null until placed (or when inert)
  net::UdpAddress upstream;        // current upstream; replaced on re-resolution
  socklen_t upstreamSaLen = 0;     // of `upstream` for connect(); 0: none or unreachable
  int upstreamFamily = AF_INET;    // of every upstream-facing socket open now
  net::UdpAddress upstreamLocal;   // where upstream-facing sockets are bound
  // What a busy or limited part needs, made where it is needed, so that an
  // idle one holds none of it.
  std::unique_ptr<Admission> admission;  // from the proxy's Limits by Start; null without limits

  // Loop thread only.
  AnswerPath answerPath;  // the listening socket as the answers' way out
  net::EventLoop::Token listenerWatch = 0;
  int listenerConn = -1;       // the listening socket, opened by Start
  uint32_t listenerDrops = 0;  // the listening socket's drop total, as last reported
  ConnectionTable connsMap;    // client connections by client address
  std::unique_ptr<QueueAges> ages;  // with MaxQueueDelay, from the first batch
  // On the board from the first unconfirmed session until teardown.
  std::shared_ptr<EvictionBoard::Place> boardPlace;
  size_t heartbeatConns = 0;  // connections of kind kHeartbeatPacket (0 or 1)
  int pendingRetries = 0;     // newcomers waiting for another place to make room
  uint32_t seqId = 100;       // sequence number of the last heartbeat sent
  // The sockets stop for a handover: no timer touches the sessions, and a
  // session opened meanwhile stops at once.
  bool frozen = false;
  bool answersPrepared = false;  // prepareAnswers ran
  // Until then (monotonic ns) the host is taken to be out of source ports:
  // newcomers take over unconfirmed sessions' sockets without trying a bind.
  int64_t portsShortUntil = 0;
  net::TimerQueue::Id sweepTimer;
  net::TimerQueue::Id heartbeatTimer;
};

}  // namespace zelvar::proxy
