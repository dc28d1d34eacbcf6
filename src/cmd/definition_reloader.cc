#include "cmd/definition_reloader.h"

#include <set>

#include "proxy/manager.h"
#include "proxy/proxy_config.h"
#include "proxy/service_state.h"

namespace zelvar::cmd {

DefinitionReloader::DefinitionReloader(log::Logger logger, std::string dir)
    : logger_(std::move(logger)), dir_(std::move(dir)) {}

std::vector<int64_t> DistinctPorts(const std::vector<proxy::ProxyInstance>& definitions) {
  std::vector<int64_t> ports;
  std::set<int64_t> seen;
  for (const proxy::ProxyInstance& d : definitions) {
    if (seen.insert(d.BindPort).second) ports.push_back(d.BindPort);
  }
  return ports;
}

void DefinitionReloader::RegisterStartup(std::vector<proxy::ProxyInstance> definitions) {
  proxy::Manager& manager = proxy::GetManager();
  std::vector<int64_t> ports = DistinctPorts(definitions);
  for (proxy::ProxyInstance& definition : definitions) {
    const int64_t port = definition.BindPort;
    // A later definition of a port already taken fails to register and is
    // not remembered, as the first one keeps the port.
    const proxy::DefinitionDigest digest = proxy::DefinitionDigest::Of(definition);
    if (auto r = manager.RegisterTracked(std::move(definition))) {
      loaded_.emplace(port, Loaded{digest, r});
    }
  }
  proxy::GetServiceState().SetDefinitions(std::move(ports));
}

std::vector<std::pair<int64_t, proxy::DefinitionDigest>> DefinitionReloader::Owned() const {
  proxy::Manager& manager = proxy::GetManager();
  std::vector<std::pair<int64_t, proxy::DefinitionDigest>> out;
  for (const auto& [port, loaded] : loaded_) {
    if (manager.RegistrationOf(proxy::Manager::Key(port)) == loaded.registration) {
      out.emplace_back(port, loaded.digest);
    }
  }
  return out;
}

void DefinitionReloader::Adopt(int64_t port, const proxy::DefinitionDigest& digest) {
  const proxy::Manager::Registration r =
      proxy::GetManager().RegistrationOf(proxy::Manager::Key(port));
  if (r != 0) loaded_.insert_or_assign(port, Loaded{digest, r});
}

void DefinitionReloader::Reload() {
  std::vector<proxy::ProxyInstance> definitions;
  std::vector<std::string> files;
  if (Status st = proxy::ReadProxyConfigDir(dir_, &definitions, &files); !st.ok()) {
    logger_.Error("reload failed, definitions unchanged", {log::Err(st.message())});
    return;
  }
  proxy::Manager& manager = proxy::GetManager();
  // A port whose proxy the API removed or replaced is no longer the
  // directory's: forgotten, it is neither stopped nor counted unchanged,
  // and a definition of it is new again.
  for (auto it = loaded_.begin(); it != loaded_.end();) {
    const bool ours =
        manager.RegistrationOf(proxy::Manager::Key(it->first)) == it->second.registration;
    it = ours ? std::next(it) : loaded_.erase(it);
  }
  // The first definition of a port counts, as at start-up. Every new or
  // changed one is checked before anything is stopped.
  std::map<int64_t, const proxy::ProxyInstance*> wanted;
  std::vector<const proxy::ProxyInstance*> order;
  for (size_t i = 0; i < definitions.size(); ++i) {
    const proxy::ProxyInstance& d = definitions[i];
    if (!wanted.emplace(d.BindPort, &d).second) continue;
    order.push_back(&d);
    auto it = loaded_.find(d.BindPort);
    if (it != loaded_.end() && it->second.digest == proxy::DefinitionDigest::Of(d)) continue;
    if (Status st = proxy::Manager::CheckDefinition(d); !st.ok()) {
      logger_.Error("reload failed, definitions unchanged",
                    {log::Err(files[i] + ": bindPort " + std::to_string(d.BindPort) + ": " +
                              st.message())});
      return;
    }
  }

  // A graceful stop that begins meanwhile (the reload may wait on name
  // lookups) ends the changes: stopping a proxy now would cut the sessions
  // the drain lets finish.
  bool cutShort = false;
  auto stopBegun = [&cutShort] {
    cutShort = cutShort || proxy::GetServiceState().Draining();
    return cutShort;
  };
  int64_t added = 0, removed = 0, changed = 0, unchanged = 0, failed = 0;
  for (auto it = loaded_.begin(); it != loaded_.end() && !stopBegun();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Off when the API took the port over meanwhile: not this reload's doing.
    if (manager.UnregisterRegistration(proxy::Manager::Key(it->first), it->second.registration)) {
      ++removed;
    }
    it = loaded_.erase(it);
  }
  for (const proxy::ProxyInstance* d : order) {
    auto it = loaded_.find(d->BindPort);
    const proxy::DefinitionDigest digest = proxy::DefinitionDigest::Of(*d);
    if (it != loaded_.end() && it->second.digest == digest) {
      ++unchanged;
      continue;
    }
    if (stopBegun()) break;
    bool restarting = false;
    if (it != loaded_.end()) {
      restarting = manager.UnregisterRegistration(proxy::Manager::Key(d->BindPort),
                                                  it->second.registration);
      loaded_.erase(it);
    }
    if (auto r = manager.RegisterTracked(*d)) {
      ++(restarting ? changed : added);
      loaded_.emplace(d->BindPort, Loaded{digest, r});
    } else {
      // The port is held by a proxy added over the API; the Manager has
      // logged it.
      ++failed;
    }
  }
  if (cutShort) logger_.Warn("reload cut short", {log::Str("reason", "graceful stop")});
  proxy::GetServiceState().SetDefinitions(DistinctPorts(definitions));
  logger_.Info("definitions reloaded",
               {log::Int("added", added), log::Int("removed", removed),
                log::Int("changed", changed), log::Int("unchanged", unchanged),
                log::Int("failed", failed)});
}

}  // namespace zelvar::cmd
