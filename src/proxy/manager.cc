#include "proxy/manager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex_lock.h"
#include "net/clock.h"
#include "net/resolver.h"
#include "proxy/admission.h"
#include "proxy/export_queue.h"
#include "proxy/loop_pool.h"
#include "proxy/proxy.h"
#include "proxy/proxy_config.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::proxy {

Manager::Manager() = default;
Manager::~Manager() = default;

Manager& GetManager() {
  // Never destroyed: proxies' threads may still run while the process exits.
  static Manager* instance = new Manager();
  return *instance;
}

void Manager::Configure(bool debug, log::Logger logger, std::string bindAddress,
                        int64_t bufferSize, int64_t defaultClientTimeout,
                        int64_t defaultResolveTTL) {
  Debug = debug;
  Logger = std::move(logger);
  BindAddress = std::move(bindAddress);
  BufferSize = bufferSize;
  DefaultClientTimeout = defaultClientTimeout;
  DefaultResolveTTL = defaultResolveTTL;
  Logger.Info("proxy manager configured!",
              {log::Bool("debug", Debug), log::Str("bindAddress", BindAddress),
               log::Int("bufferSize", BufferSize), log::Int("defaultResolveTTL", DefaultResolveTTL),
               log::Int("defaultClientTimeout", DefaultClientTimeout)});
}

namespace {

// Milliseconds to nanoseconds, saturating instead of overflowing.
int64_t MillisToNanos(int64_t ms) {
  constexpr int64_t kFactor = 1000000;
  if (ms > INT64_MAX / kFactor) return INT64_MAX;
  if (ms < INT64_MIN / kFactor) return INT64_MIN;
  return ms * kFactor;
}

// Whether resolving `host` may ask the name servers: anything but an
// address literal (or the empty host), which resolves at once.
bool NeedsLookup(std::string_view host) {
  if (host.empty()) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string text(host.substr(0, host.find('%')));
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) != 1 && inet_pton(AF_INET6, text.c_str(), buf) != 1;
}

}  // namespace

bool Manager::RegisterProxy(ProxyInstance proxyInstance) {
  return RegisterTracked(std::move(proxyInstance)) != 0;
}

Manager::Registration Manager::RegisterTracked(ProxyInstance proxyInstance) {
  std::promise<Registration> result;
  std::future<Registration> registered = result.get_future();
  registerAsync(std::move(proxyInstance), [&result](Registration r) { result.set_value(r); });
  return registered.get();
}

void Manager::RegisterProxyAsync(ProxyInstance proxyInstance, Done done) {
  registerAsync(std::move(proxyInstance),
                [done = std::move(done)](Registration r) { done(r != 0); });
}

Manager::Registration Manager::RegistrationOf(std::string_view port) {
  MutexLock lock(&mu_);
  auto it = registrations_.find(port);
  return it == registrations_.end() ? 0 : it->second;
}

Status Manager::CheckDefinition(const ProxyInstance& definition) {
  if (Status st = CheckPorts(definition); !st.ok()) return st;
  AdmissionLimits limits;
  if (Status st = ReadAdmissionLimits(definition, &limits); !st.ok()) return st;
  return tarsk_encrypt::CheckKeyMaterial(definition.AesKey, definition.AesIV, definition.CrcKey,
                                         definition.CrcMagic);
}

void Manager::registerAsync(ProxyInstance proxyInstance, std::function<void(Registration)> done) {
  MutexLock lock(&mu_);
  std::string key = Key(proxyInstance.BindPort);
  if (held_) {
    Logger.Warn("proxy change refused", {log::Int("bindPort", proxyInstance.BindPort),
                                         log::Str("reason", "an upgrade is under way")});
    lock.Unlock();
    done(0);
    return;
  }
  if (busy_.count(key) != 0) {
    queued_[key].push_back(
        [this, instance = std::move(proxyInstance), done = std::move(done)]() mutable {
          registerAsync(std::move(instance), std::move(done));
        });
    return;
  }
  if (ProxyConfigStorage.count(key) != 0) {
    Logger.Warn("proxy already loaded with the same bind port",
                {log::Int("bindPort", proxyInstance.BindPort)});
    lock.Unlock();
    done(0);
    return;
  }
  // A port out of range would never listen or reach its upstream; an
  // invalid limit refuses the whole definition: running it without the
  // limit would leave the operator believing it protected.
  AdmissionLimits limits;
  Status st = CheckPorts(proxyInstance);
  if (st.ok()) st = ReadAdmissionLimits(proxyInstance, &limits);
  if (!st.ok()) {
    Logger.Error("invalid proxy definition",
                 {log::Int("bindPort", proxyInstance.BindPort), log::Err(st.message())});
    lock.Unlock();
    done(0);
    return;
  }
  ProxyInstance& stored = ProxyConfigStorage[key];
  stored = std::move(proxyInstance);
  if (stored.ClientTimeout == 0) stored.ClientTimeout = DefaultClientTimeout;
  if (stored.ResolveTTL == 0) stored.ResolveTTL = DefaultResolveTTL;
  if (stored.VexloHeartbeatInterval == 0) stored.VexloHeartbeatInterval = -1;

  log::Logger proxyLogger = Logger.With(
      {log::Str("bind address", BindAddress), log::Int("bind port", stored.BindPort),
       log::Str("upstream address", stored.UpstreamAddress),
       log::Int("upstream port", stored.UpstreamPort), log::Str("name", stored.Name),
       log::Int("resolveTTL", stored.ResolveTTL), log::Int("clientTimeout", stored.ClientTimeout)});

  std::unique_ptr<Proxy> proxy;
  Status status = GetProxy(Debug, proxyLogger, stored.BindPort, BindAddress,
                           stored.UpstreamAddress, stored.UpstreamPort, BufferSize,
                           MillisToNanos(stored.ClientTimeout), MillisToNanos(stored.ResolveTTL),
                           stored.AesKey, stored.AesIV, stored.CrcKey, stored.CrcMagic,
                           stored.Udprandkey, MillisToNanos(stored.VexloHeartbeatInterval), &proxy);
  if (!status.ok()) {
    Logger.Error("Initial Proxy Failed", {log::Int("bindPort", stored.BindPort)});
    // A definition that cannot be built is not kept: left stored, it would
    // block its port until the process restarts, and could be neither
    // removed nor corrected.
    ProxyConfigStorage.erase(key);
    lock.Unlock();
    done(0);
    return;
  }
  proxy->Lookup = Lookup;
  proxy->MaxQueueDelay = MillisToNanos(limits.maxQueueDelay);
  proxy->Loops = limits.loops;
  if (limits.any()) proxy->Limits = std::make_unique<const AdmissionLimits>(std::move(limits));
  if (auto it = inherited_.find(key); it != inherited_.end()) {
    proxy->InheritedListeners = std::move(it->second);
    inherited_.erase(it);
  }
  Proxy* running = proxy.get();
  ProxyStorage[key] = std::move(proxy);
  const Registration registration = ++lastRegistration_;
  registrations_[key] = registration;
  // The start may wait on name resolution: the port is busy meanwhile, the
  // registry is not, and neither is the caller.
  busy_.insert(key);
  lock.Unlock();
  auto start = [this, running, key, registration, done = std::move(done)] {
    try {
      running->Start();
    } catch (...) {
      // Out of memory part way: the proxy stays registered, inert, like one
      // that could not bind.
    }
    release(key);
    done(registration);
  };
  // Literals start here at once; names on a resolver worker, or here when
  // none can be started.
  if (!NeedsLookup(BindAddress) && !NeedsLookup(running->UpstreamAddress)) {
    start();
    return;
  }
  std::function<void()> job = start;
  if (!net::DefaultResolver().Run(std::move(job))) start();
}

void Manager::release(const std::string& key) {
  std::deque<std::function<void()>> queued;
  {
    MutexLock lock(&mu_);
    busy_.erase(key);
    auto it = queued_.find(key);
    if (it != queued_.end()) {
      queued.swap(it->second);
      queued_.erase(it);
    }
  }
  idle_.SignalAll();
  // The first one may make the key busy again; the others then queue anew,
  // in the same order.
  for (auto& op : queued) op();
}

std::optional<ProxyInstance> Manager::GetConfigByBindPort(std::string_view port) {
  MutexLock lock(&mu_);
  auto it = ProxyConfigStorage.find(port);
  if (it == ProxyConfigStorage.end()) return std::nullopt;
  return it->second;
}

bool Manager::UnregisterByBindPort(std::string_view port) {
  return UnregisterRegistration(port, 0);
}

bool Manager::UnregisterRegistration(std::string_view port, Registration registration) {
  std::promise<bool> result;
  std::future<bool> removed = result.get_future();
  unregisterAsync(std::string(port), registration, [&result](bool ok) { result.set_value(ok); });
  return removed.get();
}

void Manager::UnregisterByBindPortAsync(std::string port, Done done) {
  unregisterAsync(std::move(port), 0, std::move(done));
}

void Manager::unregisterAsync(std::string port, Registration expected, Done done) {
  MutexLock lock(&mu_);
  if (held_) {
    Logger.Warn("proxy change refused",
                {log::Str("bindPort", port), log::Str("reason", "an upgrade is under way")});
    lock.Unlock();
    done(false);
    return;
  }
  if (busy_.count(port) != 0) {
    queued_[port].push_back([this, port, expected, done = std::move(done)]() mutable {
      unregisterAsync(std::move(port), expected, std::move(done));
    });
    return;
  }
  auto it = ProxyStorage.find(port);
  auto held = registrations_.find(port);
  if (it == ProxyStorage.end() ||
      (expected != 0 && (held == registrations_.end() || held->second != expected))) {
    lock.Unlock();
    done(false);
    return;
  }
  Proxy* closing = it->second.get();
  busy_.insert(port);
  lock.Unlock();
  closing->Close();
  lock.Lock();
  // The key stays busy until the entries are gone, so that a new
  // registration of the port only starts once this proxy has let go of it.
  ProxyStorage.erase(port);
  ProxyConfigStorage.erase(port);
  registrations_.erase(port);
  lock.Unlock();
  release(port);
  done(true);
}

Status Manager::PersistProxyConfig(const ProxyInstance& /*proxy*/) { return Status::Ok(); }

std::vector<metrics::ProxySample> Manager::StatsSnapshot() {
  MutexLock lock(&mu_);
  std::vector<metrics::ProxySample> out;
  out.reserve(ProxyStorage.size());
  for (const auto& [key, proxy] : ProxyStorage) {
    auto config = ProxyConfigStorage.find(key);
    out.push_back({proxy->BindPort, config != ProxyConfigStorage.end() ? config->second.Name : "",
                   proxy->Stats(), proxy->PartStats()});
  }
  return out;
}

std::vector<Manager::RunningProxy> Manager::RunningProxies() {
  std::vector<RunningProxy> out;
  {
    MutexLock lock(&mu_);
    out.reserve(ProxyStorage.size());
    for (const auto& [key, proxy] : ProxyStorage) {
      auto config = ProxyConfigStorage.find(key);
      if (config == ProxyConfigStorage.end()) continue;
      out.push_back({config->second, proxy->ClientSessions()});
    }
  }
  // The keys are texts: "10000" sorts before "9000".
  std::sort(out.begin(), out.end(), [](const RunningProxy& a, const RunningProxy& b) {
    return a.definition.BindPort < b.definition.BindPort;
  });
  return out;
}

bool Manager::Listening(std::string_view port) {
  MutexLock lock(&mu_);
  auto it = ProxyStorage.find(port);
  return it != ProxyStorage.end() && busy_.count(it->first) == 0 && it->second->Listening();
}

int64_t Manager::ClientSessions() {
  MutexLock lock(&mu_);
  int64_t total = 0;
  for (const auto& [key, proxy] : ProxyStorage) total += proxy->ClientSessions();
  return total;
}

void Manager::CloseProxies() {
  MutexLock lock(&mu_);
  while (!busy_.empty()) idle_.Wait(mu_);
  // Each close waits on its proxy's loop: the ports are busy meanwhile, so
  // none of these proxies is removed or replaced, and the registry stays
  // open to lookups, scrapes and other ports.
  std::vector<std::pair<std::string, Proxy*>> closing;
  closing.reserve(ProxyStorage.size());
  for (auto& [key, proxy] : ProxyStorage) {
    closing.emplace_back(key, proxy.get());
    busy_.insert(key);
  }
  lock.Unlock();
  for (auto& [key, proxy] : closing) proxy->Close();
  lock.Lock();
  for (auto& [key, proxy] : closing) busy_.erase(key);
  lock.Unlock();
  idle_.SignalAll();
}

// ---- Live upgrade ----

namespace {

// Waits until every loop of the pool has run what was posted to it so far.
// The loops are woken all at once and waited for together: a handover's
// pause is one loop's wake-up, not the sum of them all.
void AllLoopsDone() {
  LoopPool& pool = DefaultLoopPool();
  struct Count {
    Mutex mu;
    CondVar done;
    size_t left GUARDED_BY(mu) = 0;
  };
  auto count = std::make_shared<Count>();
  {
    MutexLock lock(&count->mu);
    count->left = pool.size();
  }
  for (size_t i = 0; i < pool.size(); ++i) {
    pool.loop(i).Post([count] {
      MutexLock lock(&count->mu);
      if (--count->left == 0) count->done.SignalAll();
    });
  }
  MutexLock lock(&count->mu);
  while (count->left > 0) count->done.Wait(count->mu);
}

}  // namespace

bool Manager::HoldChanges(int64_t deadline) {
  MutexLock lock(&mu_);
  const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
  while (!busy_.empty() && net::MonotonicNanos() < deadline) idle_.WaitUntil(mu_, until);
  held_ = busy_.empty();
  return held_;
}

void Manager::ReleaseChanges() {
  MutexLock lock(&mu_);
  held_ = false;
}

bool Manager::ChangesHeld() {
  MutexLock lock(&mu_);
  return held_;
}

// Every listening proxy in table order, with its stored definition and
// registration.
std::vector<Manager::HandedProxy> Manager::listening(std::vector<Proxy*>* proxies) {
  std::vector<HandedProxy> out;
  for (auto& [key, proxy] : ProxyStorage) {
    if (!proxy->Listening()) continue;
    HandedProxy& h = out.emplace_back();
    h.definition = ProxyConfigStorage[key];
    auto reg = registrations_.find(key);
    h.registration = reg == registrations_.end() ? 0 : reg->second;
    proxies->push_back(proxy.get());
  }
  return out;
}

bool Manager::StopReceiving(int64_t deadline, std::vector<HandedProxy>* handed,
                            const ExportSink& send) {
  MutexLock lock(&mu_);
  std::vector<Proxy*> proxies;
  std::vector<HandedProxy> listed = listening(&proxies);
  // Posted to the loops and awaited once per loop, not once per proxy: ten
  // thousand proxies stop in one pass.
  LoopTasks tasks;
  std::atomic<bool> refused{false};
  for (Proxy* proxy : proxies) proxy->PostStopReceiving(&tasks, &refused);
  tasks.Post();
  AllLoopsDone();
  bool ok = !refused.load();
  LoopPool& pool = DefaultLoopPool();
  // Each part's flag: exported, on its loop, in an earlier pass.
  std::vector<std::vector<char>> exported(proxies.size());
  while (ok) {
    std::atomic<bool> busy{false};
    // Shared with the loops' last tasks, which may still be leaving its
    // lock when the pass is over.
    auto queue = std::make_shared<ExportQueue>(pool.size());
    for (size_t i = 0; i < proxies.size(); ++i) {
      proxies[i]->PostQuietCheck(&tasks, &busy, static_cast<uint32_t>(i), &exported[i],
                                 queue.get());
    }
    for (size_t i = 0; i < pool.size(); ++i) {
      tasks.Add(&pool.loop(i), [queue] { queue->LoopDone(); });
    }
    tasks.Post();
    // What the loops export goes on as it comes; the pass ends when every
    // loop ran its share (the parts' tasks before the loop's LoopDone).
    std::vector<upgrade::Record> records;
    while (queue->Next(&records)) {
      // The descriptors stay this process's, sent or not.
      if (ok && !send(records)) ok = false;
    }
    if (!ok) return false;
    if (!busy.load()) {
      *handed = std::move(listed);
      return true;
    }
    if (net::MonotonicNanos() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

void Manager::ResumeReceiving() {
  MutexLock lock(&mu_);
  for (auto& [key, proxy] : ProxyStorage) {
    if (proxy->Listening()) proxy->ResumeReceiving();
  }
}

std::vector<Manager::HandedProxy> Manager::ExportListeners() {
  MutexLock lock(&mu_);
  std::vector<Proxy*> proxies;
  std::vector<HandedProxy> out = listening(&proxies);
  std::vector<std::vector<std::vector<upgrade::Record>>> parts(out.size());
  LoopTasks tasks;
  for (size_t i = 0; i < out.size(); ++i) {
    proxies[i]->PostExportListeners(&tasks, static_cast<uint32_t>(i), &parts[i]);
  }
  tasks.Post();
  AllLoopsDone();
  for (size_t k = 0; k < out.size(); ++k) {
    for (auto& list : parts[k]) {
      for (auto& r : list) out[k].sockets.push_back(std::move(r));
    }
  }
  return out;
}

void Manager::Inherit(int64_t bindPort, std::vector<int> listeners) {
  MutexLock lock(&mu_);
  std::vector<int>& held = inherited_[Key(bindPort)];
  for (int fd : held) ::close(fd);
  held = std::move(listeners);
}

void Manager::AwaitLoops() { AllLoopsDone(); }

bool Manager::AddSessions(int64_t bindPort, const std::vector<upgrade::SessionState>& sessions,
                          const uint32_t* heartbeatSeq, LoopTasks* tasks) {
  MutexLock lock(&mu_);
  auto it = ProxyStorage.find(Key(bindPort));
  if (it == ProxyStorage.end()) {
    for (const upgrade::SessionState& s : sessions) ::close(s.fd);
    return false;
  }
  return it->second->AddSessions(sessions, heartbeatSeq, tasks);
}

bool Manager::FinishImport(int64_t bindPort, const uint32_t* heartbeatSeq, LoopTasks* tasks) {
  MutexLock lock(&mu_);
  const std::string key = Key(bindPort);
  // Sockets no registration took over (it failed) are closed.
  if (auto it = inherited_.find(key); it != inherited_.end()) {
    for (int fd : it->second) ::close(fd);
    inherited_.erase(it);
  }
  auto it = ProxyStorage.find(key);
  return it != ProxyStorage.end() && it->second->FinishImport(tasks, heartbeatSeq);
}

}  // namespace zelvar::proxy
