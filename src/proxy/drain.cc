// The relay's part in a graceful stop: sessions that exist keep relaying,
// clients without one are refused, and the number of open sessions tells
// the process when nothing is left to wait for.
#include "base/mutex_lock.h"
#include "proxy/proxy.h"
#include "proxy/service_state.h"

namespace zelvar::proxy {

bool Proxy::Listening() {
  MutexLock lock(&lifecycleMu);
  return !closed && first.home != nullptr;
}

bool ProxyPart::refuseWhileDraining(package_type packType) {
  // The heartbeat keeps its connection: the upstream still serves the
  // sessions that drain.
  if (packType != kClientPacket || !GetServiceState().Draining()) return false;
  stats->dropped_draining.Add(1);
  return true;
}

}  // namespace zelvar::proxy
