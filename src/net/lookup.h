// LookupFn: how a "host:port" text becomes an address. The relay takes it
// as a setting so that tests can answer names themselves instead of asking
// the system resolver; the process uses UdpAddress::Resolve. It may block,
// so it never runs on an event loop; it may be called from several threads
// at once.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"
#include "net/udp_address.h"

namespace zelvar::net {

using LookupFn = std::function<Status(const std::string& hostport, UdpAddress* out)>;

}  // namespace zelvar::net
