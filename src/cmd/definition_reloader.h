// DefinitionReloader: brings the running proxies in line with the
// definitions directory again (SIGHUP). It knows which proxies came from the
// directory: new definitions start, removed ones stop, changed ones restart
// (changed key material means new sessions), unchanged ones keep running
// with their sessions. A port is the directory's only while the proxy there
// is the very registration the directory made: once the API removes or
// replaces that proxy, the directory forgets the port. No reload then stops
// or counts the API's proxy; a definition of the port is new again, and
// fails to register while the API holds it.
// A directory that cannot be read, a file in it that is not a JSON object,
// or a new or changed definition that registration would refuse, changes
// nothing. A graceful stop that begins during a reload ends its changes.
//
// One thread at a time (start-up, then the reload thread of service
// control).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "proxy/definition_digest.h"
#include "proxy/manager.h"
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

  // A live upgrade: the ports the directory owns now, with the fingerprints
  // of their definitions as written there.
  std::vector<std::pair<int64_t, proxy::DefinitionDigest>> Owned() const;
  // In the new process, once the port's proxy is registered: the directory
  // owns it as the old process's did.
  void Adopt(int64_t port, const proxy::DefinitionDigest& digest);

 private:
  log::Logger logger_;
  std::string dir_;
  // A definition registered from the directory, as written there, and the
  // registration it made. Its digest tells a change as well as a copy of it
  // would, in a tenth of the room.
  struct Loaded {
    proxy::DefinitionDigest digest;
    proxy::Manager::Registration registration = 0;
  };
  // The definitions the directory registered, by bind port.
  std::map<int64_t, Loaded> loaded_;
};

// The bind ports of `definitions`, each once, in order of appearance.
std::vector<int64_t> DistinctPorts(const std::vector<proxy::ProxyInstance>& definitions);

}  // namespace zelvar::cmd
