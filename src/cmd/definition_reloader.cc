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
    proxy::ProxyInstance copy = definition;
    if (manager.RegisterProxy(std::move(definition))) loaded_.emplace(port, std::move(copy));
  }
  proxy::GetServiceState().SetDefinitions(std::move(ports));
}

void DefinitionReloader::Reload() {
  std::vector<proxy::ProxyInstance> definitions;
  if (Status st = proxy::ReadProxyConfigDir(dir_, &definitions); !st.ok()) {
    logger_.Error("reload failed, definitions unchanged", {log::Err(st.message())});
    return;
  }
  // The first definition of a port counts, as at start-up.
  std::map<int64_t, const proxy::ProxyInstance*> wanted;
  std::vector<const proxy::ProxyInstance*> order;
  for (const proxy::ProxyInstance& d : definitions) {
    if (wanted.emplace(d.BindPort, &d).second) order.push_back(&d);
  }

  proxy::Manager& manager = proxy::GetManager();
  int64_t added = 0, removed = 0, changed = 0, unchanged = 0, failed = 0;
  for (auto it = loaded_.begin(); it != loaded_.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    (void)manager.UnregisterByBindPort(proxy::Manager::Key(it->first));
    ++removed;
    it = loaded_.erase(it);
  }
  for (const proxy::ProxyInstance* d : order) {
    const std::string key = proxy::Manager::Key(d->BindPort);
    auto it = loaded_.find(d->BindPort);
    bool restarting = false;
    if (it != loaded_.end()) {
      // Removed over the API meanwhile: the directory still wants it.
      const bool running = manager.GetConfigByBindPort(key).has_value();
      if (it->second == *d && running) {
        ++unchanged;
        continue;
      }
      if (running) {
        (void)manager.UnregisterByBindPort(key);
        restarting = true;
      }
      loaded_.erase(it);
    }
    if (manager.RegisterProxy(*d)) {
      ++(restarting ? changed : added);
      loaded_.emplace(d->BindPort, *d);
    } else {
      // The port is held by a proxy added over the API, or the definition
      // does not build; the Manager has logged why.
      ++failed;
    }
  }
  proxy::GetServiceState().SetDefinitions(DistinctPorts(definitions));
  logger_.Info("definitions reloaded",
               {log::Int("added", added), log::Int("removed", removed),
                log::Int("changed", changed), log::Int("unchanged", unchanged),
                log::Int("failed", failed)});
}

}  // namespace zelvar::cmd
