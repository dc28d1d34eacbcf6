// DefinitionReloader: brings the running proxies in line with the
// definitions directory again (SIGHUP). It knows which proxies came from the
// directory: new definitions start, removed ones stop, changed ones restart
// (changed key material means new sessions), unchanged ones keep running
// with their sessions. Proxies added over the API are left alone. A
// directory that cannot be read, or a file in it that is not a JSON object,
// changes nothing.
//
// One thread at a time (start-up, then the service control thread).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "log/logger.h"
#include "proxy/proxy_instance.h"

namespace zelvar::cmd {

class DefinitionReloader {
 public:
  DefinitionReloader(log::Logger logger, std::string dir);

  // Registers the start-up definitions in order (as the start action does)
  // and remembers those that were registered; records their bind ports as
  // the ones the readiness probe waits for.
  void RegisterStartup(std::vector<proxy::ProxyInstance> definitions);

  // Reads the directory again and applies the difference; one line tells
  // the outcome.
  void Reload();

 private:
  log::Logger logger_;
  std::string dir_;
  // The definitions registered from the directory, as written there, by
  // bind port.
  std::map<int64_t, proxy::ProxyInstance> loaded_;
};

// The bind ports of `definitions`, each once, in order of appearance.
std::vector<int64_t> DistinctPorts(const std::vector<proxy::ProxyInstance>& definitions);

}  // namespace zelvar::cmd
