// Manager: the process-wide registry of proxies. It holds the settings that
// every proxy shares, the stored definitions and the running proxies, both
// keyed by the bind port written as decimal text, under one lock.
//
// The lock guards the tables only: a proxy's start (which may wait on a
// slow name lookup) and its close run outside it, so requests for other
// ports go on meanwhile. Operations on one port still come one at a time:
// a port whose proxy is starting or closing is busy, and a registration or
// removal of it waits until that is over. The asynchronous forms wait
// without holding their caller: a start runs on the resolver's workers, and
// an operation on a busy port is taken up when the port is free.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "log/logger.h"
#include "metrics/proxy_stats.h"
#include "net/lookup.h"
#include "proxy/loop_tasks.h"
#include "proxy/proxy_instance.h"
#include "proxy/watch_file_supervisor.h"
#include "upgrade/handover_format.h"

namespace zelvar::proxy {

class Proxy;

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores the shared settings and logs "proxy manager configured!".
  void Configure(bool debug, log::Logger logger, std::string bindAddress, int64_t bufferSize,
                 int64_t defaultClientTimeout, int64_t defaultResolveTTL);

  // Stores a copy of the definition with defaults filled in, builds and
  // starts its proxy. Off when the port is already loaded, when a port is
  // out of range (CheckPorts) or an optional limit is invalid (logged as
  // "invalid proxy definition" with the field's name in "error") or when
  // the build fails;
  // a definition whose proxy cannot be built is not kept, so the port can be
  // registered again. A proxy that was built stays registered even when it
  // cannot resolve or bind.
  bool RegisterProxy(ProxyInstance proxyInstance) EXCLUDES(mu_);

  // Names one registration of a port: the port registered again after a
  // removal holds another. 0 names none.
  using Registration = uint64_t;
  // RegisterProxy that tells which registration it made; 0 when off.
  Registration RegisterTracked(ProxyInstance proxyInstance) EXCLUDES(mu_);
  // The registration that holds the key text now; 0 when none.
  Registration RegistrationOf(std::string_view port) EXCLUDES(mu_);
  // Everything RegisterProxy checks in a definition before it builds a
  // proxy (the ports, the optional limits, the key material), without a line and
  // without touching the tables; the error names the field by its JSON key.
  // Being held by another proxy is not checked: that can change at any
  // moment. Any thread.
  static Status CheckDefinition(const ProxyInstance& definition);

  // The result of an asynchronous operation; called exactly once, on the
  // caller's thread when the result is known at once, otherwise on the
  // thread that ends the wait (a resolver worker, or the caller of an
  // operation on the same port).
  using Done = std::function<void(bool)>;
  // RegisterProxy without waiting: the proxy starts (resolving its names) on
  // a resolver worker, and `done` gets what RegisterProxy would return once
  // it has started.
  void RegisterProxyAsync(ProxyInstance proxyInstance, Done done) EXCLUDES(mu_);

  // The stored definition under the key text, if any.
  std::optional<ProxyInstance> GetConfigByBindPort(std::string_view port) EXCLUDES(mu_);

  // Closes and forgets the running proxy under the key text; off when none.
  bool UnregisterByBindPort(std::string_view port) EXCLUDES(mu_);
  // UnregisterByBindPort without waiting for a start or close of the port
  // under way.
  void UnregisterByBindPortAsync(std::string port, Done done) EXCLUDES(mu_);
  // UnregisterByBindPort only while `registration` holds the port: off, and
  // nothing changes, once it was removed or another took its place.
  bool UnregisterRegistration(std::string_view port, Registration registration) EXCLUDES(mu_);

  // Hook for saving a definition; stores nothing.
  Status PersistProxyConfig(const ProxyInstance& proxy);

  // Bind port, name and counters of every running proxy, taken under the
  // lock; reading the counters afterwards needs no lock.
  std::vector<metrics::ProxySample> StatsSnapshot() EXCLUDES(mu_);

  // A running proxy as the API lists it: its stored definition and the
  // client sessions it holds now (the heartbeat's not counted).
  struct RunningProxy {
    ProxyInstance definition;
    int64_t sessions = 0;
  };
  // Every running proxy, taken under the lock, in bind-port order.
  std::vector<RunningProxy> RunningProxies() EXCLUDES(mu_);

  // Whether a proxy runs under the key text and listens.
  bool Listening(std::string_view port) EXCLUDES(mu_);
  // Client sessions open now over every proxy (graceful stop).
  int64_t ClientSessions() EXCLUDES(mu_);

  // Closes every running proxy; the tables stay as they are.
  void CloseProxies() EXCLUDES(mu_);

  // ---- Live upgrade ----
  // The upgrade hands the table over in two phases; from the first on it
  // must not change. HoldChanges waits (until `deadline`, monotonic
  // nanoseconds) for the starts and removals under way, then refuses
  // every registration and removal (done(false), a line "proxy change
  // refused") until ReleaseChanges; false, nothing held, when they did not
  // end in time. ChangesHeld tells the API why a change was refused.
  bool HoldChanges(int64_t deadline) EXCLUDES(mu_);
  void ReleaseChanges() EXCLUDES(mu_);
  bool ChangesHeld() EXCLUDES(mu_);
  // A proxy as the old process hands it over: its stored definition and
  // registration, and (in the first phase) its listening sockets as
  // records naming it by its position.
  struct HandedProxy {
    ProxyInstance definition;
    Registration registration = 0;
    std::vector<upgrade::Record> sockets;
  };
  // The first phase, while serving: every listening proxy, in table order,
  // with its listening sockets.
  std::vector<HandedProxy> ExportListeners() EXCLUDES(mu_);
  // The old process, second phase: every proxy stops receiving
  // (Proxy::StopReceiving), and each part's records go to `send`, on this
  // thread, as soon as that part has stopped (its proxy's heartbeat from
  // the first part, then its sessions, naming the proxy by its position),
  // while other parts still stop. `handed`: every listening proxy, in
  // table order (without sockets). False by `deadline`, when one refused
  // or when `send` failed. Receiving does not resume on failure: the
  // caller first ends whoever may hold what was sent, then calls
  // ResumeReceiving.
  using ExportSink = std::function<bool(std::vector<upgrade::Record>&)>;
  bool StopReceiving(int64_t deadline, std::vector<HandedProxy>* handed, const ExportSink& send)
      EXCLUDES(mu_);
  // A failed upgrade: every proxy receives again.
  void ResumeReceiving() EXCLUDES(mu_);
  // The new process, before registering the port's definition: the
  // listening sockets it takes over (Proxy::InheritedListeners).
  void Inherit(int64_t bindPort, std::vector<int> listeners) EXCLUDES(mu_);
  // After that registration: the sessions go to the port's proxy
  // (Proxy::AddSessions, with the heartbeat's sequence number where one is
  // given), as often as they come; FinishImport then lets it serve (with
  // the heartbeat's sequence number of a proxy that had no sessions), and
  // closes the listening sockets no registration took over. False (the
  // descriptors closed) when no proxy took the sockets over. The loops
  // take them in their turn once the caller posted `tasks`; AwaitLoops
  // waits for every loop of the pool.
  bool AddSessions(int64_t bindPort, const std::vector<upgrade::SessionState>& sessions,
                   const uint32_t* heartbeatSeq, LoopTasks* tasks) EXCLUDES(mu_);
  bool FinishImport(int64_t bindPort, const uint32_t* heartbeatSeq, LoopTasks* tasks)
      EXCLUDES(mu_);
  void AwaitLoops();

  // Watches the watch file and ends the process when its rules say so.
  // Never returns.
  // `inherited`: the old process's state, after a live upgrade.
  [[noreturn]] void CheckExitSignal(const std::string& envFile,
                                    std::optional<WatchFileState> inherited = std::nullopt);
  // The running supervisor's state, for a live upgrade; nothing before it
  // read the room.
  std::optional<WatchFileState> WatchState();

  // The key text of a bind port.
  static std::string Key(int64_t bindPort) { return std::to_string(bindPort); }

  // The shared settings, stored by Configure before the first registration.
  bool Debug = false;                // the process's debug switch
  log::Logger Logger;                // the root logger; proxies derive theirs
  std::string BindAddress;           // where every proxy listens
  int64_t BufferSize = 0;            // longest datagram a proxy reads
  int64_t DefaultClientTimeout = 0;  // milliseconds, for definitions that give 0
  int64_t DefaultResolveTTL = 0;     // milliseconds, for definitions that give 0
  // How every proxy registered from now on resolves its bind and upstream
  // texts, at start and on re-resolution. The process keeps the system
  // resolver; tests put in their own names, or a lookup that waits. Like
  // the settings above, it is changed only while no registration runs.
  net::LookupFn Lookup = &net::UdpAddress::Resolve;

 private:
  // `key` is no longer busy: wakes the waiters and runs the operations that
  // were queued for it, in order.
  void release(const std::string& key) EXCLUDES(mu_);
  // The asynchronous forms behind the public ones: `done` gets the
  // registration made, 0 when off.
  void registerAsync(ProxyInstance proxyInstance, std::function<void(Registration)> done)
      EXCLUDES(mu_);
  // Every listening proxy in table order (HandedProxy without sockets),
  // and the proxies themselves into `proxies`.
  std::vector<HandedProxy> listening(std::vector<Proxy*>* proxies) REQUIRES(mu_);
  // Removes the port's proxy if `expected` holds it (0: whichever does).
  void unregisterAsync(std::string port, Registration expected, Done done) EXCLUDES(mu_);

  Mutex mu_;
  CondVar idle_;  // busy_ lost a key
  // Keys whose proxy starts or closes.
  std::set<std::string, std::less<>> busy_ GUARDED_BY(mu_);
  // Asynchronous operations on busy keys, to run when the key is free.
  std::map<std::string, std::deque<std::function<void()>>, std::less<>> queued_ GUARDED_BY(mu_);
  // Stored definitions, defaults filled in, by key text.
  std::map<std::string, ProxyInstance, std::less<>> ProxyConfigStorage GUARDED_BY(mu_);
  // Built proxies (running, or inert when they could not listen) by key text.
  std::map<std::string, std::unique_ptr<Proxy>, std::less<>> ProxyStorage GUARDED_BY(mu_);
  // The registration of each stored definition, by key text.
  std::map<std::string, Registration, std::less<>> registrations_ GUARDED_BY(mu_);
  Registration lastRegistration_ GUARDED_BY(mu_) = 0;
  // Sockets handed over, by key text, until their definition registers.
  std::map<std::string, std::vector<int>, std::less<>> inherited_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;  // HoldChanges
};

// The single Manager, created on first use.
Manager& GetManager();

}  // namespace zelvar::proxy
