#include "proxy/manager.h"

#include "base/mutex_lock.h"
#include "proxy/admission.h"
#include "proxy/proxy.h"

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

}  // namespace

void Manager::waitIdle(const std::string& key) {
  while (busy_.count(key) != 0) idle_.Wait(mu_);
}

bool Manager::RegisterProxy(ProxyInstance proxyInstance) {
  MutexLock lock(&mu_);
  std::string key = Key(proxyInstance.BindPort);
  waitIdle(key);
  if (ProxyConfigStorage.count(key) != 0) {
    Logger.Warn("proxy already loaded with the same bind port",
                {log::Int("bindPort", proxyInstance.BindPort)});
    return false;
  }
  // An invalid limit refuses the whole definition: running it without the
  // limit would leave the operator believing it protected.
  AdmissionLimits limits;
  if (Status st = ReadAdmissionLimits(proxyInstance, &limits); !st.ok()) {
    Logger.Error("invalid proxy definition",
                 {log::Int("bindPort", proxyInstance.BindPort), log::Err(st.message())});
    return false;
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
    return false;
  }
  proxy->Lookup = Lookup;
  proxy->Limits = std::move(limits);
  Proxy* running = proxy.get();
  ProxyStorage[key] = std::move(proxy);
  // The start may wait on name resolution: the port is busy meanwhile, the
  // registry is not.
  busy_.insert(key);
  lock.Unlock();
  running->Start();
  lock.Lock();
  busy_.erase(key);
  lock.Unlock();
  idle_.SignalAll();
  return true;
}

std::optional<ProxyInstance> Manager::GetConfigByBindPort(std::string_view port) {
  MutexLock lock(&mu_);
  auto it = ProxyConfigStorage.find(port);
  if (it == ProxyConfigStorage.end()) return std::nullopt;
  return it->second;
}

bool Manager::UnregisterByBindPort(std::string_view port) {
  MutexLock lock(&mu_);
  const std::string key(port);
  waitIdle(key);
  auto it = ProxyStorage.find(port);
  if (it == ProxyStorage.end()) return false;
  Proxy* closing = it->second.get();
  busy_.insert(key);
  lock.Unlock();
  closing->Close();
  lock.Lock();
  // The key stays busy until the entries are gone, so that a new
  // registration of the port only starts once this proxy has let go of it.
  ProxyStorage.erase(key);
  ProxyConfigStorage.erase(key);
  busy_.erase(key);
  lock.Unlock();
  idle_.SignalAll();
  return true;
}

Status Manager::PersistProxyConfig(const ProxyInstance& /*proxy*/) { return Status::Ok(); }

std::vector<metrics::ProxySample> Manager::StatsSnapshot() {
  MutexLock lock(&mu_);
  std::vector<metrics::ProxySample> out;
  out.reserve(ProxyStorage.size());
  for (const auto& [key, proxy] : ProxyStorage) {
    auto config = ProxyConfigStorage.find(key);
    out.push_back({proxy->BindPort, config != ProxyConfigStorage.end() ? config->second.Name : "",
                   proxy->Stats()});
  }
  return out;
}

void Manager::CloseProxies() {
  MutexLock lock(&mu_);
  while (!busy_.empty()) idle_.Wait(mu_);
  for (auto& [key, proxy] : ProxyStorage) proxy->Close();
}

}  // namespace zelvar::proxy
