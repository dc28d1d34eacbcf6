// Proxy: one running relay on one bind port. Client datagrams are wrapped
// and sent to the upstream from an upstream-facing socket of that client's
// own; the upstream's answers are unwrapped and sent back to the client
// from the bind port.
//
// A proxy owns only its own state. Its datagram work runs on event loops
// of the process's pool, shared with other proxies: on one loop, or on
// several when the definition asks for `loops`. Each serving loop has a
// ProxyPart (proxy_part.h) with its own listening socket on the bind port,
// client table, sweeper and counters; the proxy keeps what holds for all of
// them: the definition, the key material (read-only), the session count
// under maxClients, the heartbeat and the re-resolution (the first part's).
// Re-resolution of the upstream name runs on the process's resolver, which
// hands results to the first part's loop.
//
// Start and Close are called by the registry, from any thread but not at
// the same time as each other's teardown (they serialise on the proxy).
// Everything else runs on the parts' loop threads: the functions a loop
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
#include "proxy/eviction_board.h"
#include "proxy/export_queue.h"
#include "proxy/heartbeat_wire.h"
#include "proxy/loop_tasks.h"
#include "proxy/proxy_part.h"
#include "proxy/session_budget.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::proxy {

class Proxy {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Resolves, opens the listening sockets and places the parts on their
  // loops. Every failure is logged; a proxy that cannot listen stays inert.
  void Start() EXCLUDES(lifecycleMu);
  // Stops relaying and closes every socket; returns once every loop of the
  // proxy has let go of it. Safe to call more than once.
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
  // Of the first part, which also counts what the proxy does as a whole
  // (the heartbeat, the resolutions); PartStats adds the other parts'.
  std::shared_ptr<const metrics::ProxyStats> Stats() const { return first.Stats(); }
  // The counters of the other parts, once started; empty with one part.
  std::vector<std::shared_ptr<const metrics::ProxyStats>> PartStats() const;
  // The loops that serve the proxy, once started: 1, or `Loops` bounded by
  // the pool's size.
  size_t parts() const { return partCount.load(std::memory_order_acquire); }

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
  // Start. None by default: most proxies have none, and keep no room for
  // them.
  std::unique_ptr<const AdmissionLimits> Limits;
  // Where the proxy shows its oldest unconfirmed session to the others and
  // asks them for room; set before Start. Tests give each their own.
  EvictionBoard* Board = &DefaultEvictionBoard();
  // The sockets all proxies may hold together; set before Start.
  SessionBudget* Budget = &DefaultSessionBudget();
  // Longest a datagram may wait between its arrival in the kernel and its
  // turn in the loop, either way; older ones are dropped and counted.
  // Nanoseconds; 0: no bound. Set before Start.
  int64_t MaxQueueDelay = 0;
  // Loops that serve the proxy (the definition's `loops`); 0 or 1: one. Set
  // before Start.
  int64_t Loops = 0;

  // ---- Live upgrade (handover.cc) ----
  // The old process: every part stops taking datagrams from its sockets,
  // and this returns once the loops have handled all they took (the rest
  // waits in the sockets' buffers), or false by `deadline` (monotonic
  // nanoseconds) or when a loop refused, receiving resumed then. No timer
  // touches the sessions meanwhile. Any thread but the parts' loops.
  bool StopReceiving(int64_t deadline) EXCLUDES(lifecycleMu);
  // The same for many proxies at once: each step is added to `tasks` for
  // the parts' loops, and done once the caller has posted them and waited
  // for every loop of the pool (a task posted after these runs after them). `refused`: a loop
  // refused to stop a socket; `busy`: a loop still has to handle what it
  // took. A part found quiet exports at once, on its loop, into `out`
  // (the first part the heartbeat's sequence number, then each part its
  // sessions, as ExportSessions gives them) and is marked in `exported`
  // (one flag per part, sized here on the first pass), which later passes
  // skip: each part's records go on while other parts still stop.
  // PostExportListeners: ExportListeners's records, likewise. The caller
  // keeps the proxy from closing until then.
  void PostStopReceiving(LoopTasks* tasks, std::atomic<bool>* refused) EXCLUDES(lifecycleMu);
  void PostQuietCheck(LoopTasks* tasks, std::atomic<bool>* busy, uint32_t index,
                      std::vector<char>* exported, ExportQueue* out) EXCLUDES(lifecycleMu);
  void PostExportListeners(LoopTasks* tasks, uint32_t index,
                           std::vector<std::vector<upgrade::Record>>* out) EXCLUDES(lifecycleMu);
  // Any time while the proxy serves: each part's listening socket, naming
  // the proxy by `index`. The successor builds the proxy on them and reads
  // only once it has the sessions. The descriptors stay this proxy's.
  void ExportListeners(uint32_t index, std::vector<upgrade::Record>* out) EXCLUDES(lifecycleMu);
  // After StopReceiving: each part's sessions, likewise.
  void ExportSessions(uint32_t index, std::vector<upgrade::Record>* out) EXCLUDES(lifecycleMu);
  // After StopReceiving: the heartbeat's last sequence number.
  uint32_t HeartbeatSeq() EXCLUDES(lifecycleMu);
  // A failed upgrade: every socket is received on again.
  void ResumeReceiving() EXCLUDES(lifecycleMu);

  // The new process, set before Start: the listening sockets handed over,
  // one per part in part order. Start then opens no socket (it takes these
  // over, and closes them if it fails) and leaves the parts idle until
  // ImportSessions.
  std::vector<int> InheritedListeners;
  // Whether Start took the inherited listeners over: the proxy serves once
  // ImportSessions has run.
  bool Inherited() EXCLUDES(lifecycleMu);
  // After a Start with InheritedListeners: the sessions handed over go to
  // their parts (the descriptors are the proxy's from now on; those of a
  // part it lacks are closed), the heartbeat goes on from `heartbeatSeq`,
  // then every part serves; this waits for the parts' loops.
  void ImportSessions(const std::vector<upgrade::SessionState>& sessions, uint32_t heartbeatSeq)
      EXCLUDES(lifecycleMu);
  // The same in steps, as the sessions arrive: AddSessions as often as
  // there are sessions (each reads at once, its answers leave from the
  // listening socket) and, on the first part, the heartbeat's sequence
  // number where `heartbeatSeq` is given (or to FinishImport, for a proxy
  // without sessions); then FinishImport once, after
  // which the listening sockets read and the timers run. Both add to
  // `tasks` and are false (the descriptors closed) when the proxy did not
  // take inherited listeners over or already finished.
  bool AddSessions(const std::vector<upgrade::SessionState>& sessions,
                   const uint32_t* heartbeatSeq, LoopTasks* tasks) EXCLUDES(lifecycleMu);
  bool FinishImport(LoopTasks* tasks, const uint32_t* heartbeatSeq = nullptr)
      EXCLUDES(lifecycleMu);

 private:
  friend Status GetProxy(bool, const log::Logger&, int64_t, std::string, std::string, int64_t,
                         int64_t, int64_t, int64_t, std::string_view, std::string_view,
                         std::string_view, std::string_view, std::string_view, int64_t,
                         std::unique_ptr<Proxy>*);
  friend class ProxyPart;
  Proxy();

  // Close and the destructor.
  void shutdown() EXCLUDES(lifecycleMu);
  void resumeReceiving() REQUIRES(lifecycleMu);
  ProxyPart& part(size_t i) { return i == 0 ? first : *more[i - 1]; }

  // A client session of the proxy is to open: true when the cap of
  // `rules` (maxClients, alike on every part; null: none) leaves room for
  // it, counted from now on; false at the cap. Any part's loop.
  bool reserveSession(const Admission* rules);
  void releaseSession();  // a counted session closed

  Mutex lifecycleMu;  // Start against Close and the destructor
  bool closed GUARDED_BY(lifecycleMu) = false;
  // How many parts serve the proxy: 1 until Start has made and placed the
  // others. Written by Start only; a scrape reads it from any thread.
  std::atomic<uint32_t> partCount{1};

  // Set by GetProxy and Start before the parts are placed; read-only after.
  net::UdpAddress client;              // bind IP with port 0, for upstream-facing sockets
  std::unique_ptr<tarsk_encrypt::Encrypter> encrypter;
  net::Resolver::Handle resolving;
  log::FloodLimitedLog dialFailed;     // "upd proxy failed to dial"
  log::FloodLimitedLog clientRefused;  // "client refused"
  log::FloodLimitedLog clientEvicted;  // "client evicted"
  // The parts: the first inline, so that a proxy of one loop costs no
  // more; the others made by Start.
  ProxyPart first;
  std::unique_ptr<std::unique_ptr<ProxyPart>[]> more;
  bool inherited = false;  // Start took InheritedListeners over
  // Client sessions open on all parts, the heartbeat's not counted.
  std::atomic<int64_t> clientSessions{0};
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
