// TCP keep-alive for accepted connections, so that peers that vanished
// without closing are noticed and their connections freed.
#pragma once

namespace zelvar::http {

// Probe period of the API's connections, in seconds (3 minutes).
inline constexpr int kKeepAlivePeriodSeconds = 180;

// Switches keep-alive on for the socket, with the first probe after
// `period_seconds` of silence and further probes that far apart. Returns
// false when the socket refused an option.
bool EnableKeepAlive(int fd, int period_seconds = kKeepAlivePeriodSeconds);

}  // namespace zelvar::http
