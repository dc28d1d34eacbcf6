// How long the management API lets a connection sit without progress, and
// how many connections it holds at once. Constants and pure functions; any
// thread may call them.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelvar::http {

// A connection that sends nothing for this long is closed, and so is one
// that has not completed a request head this long after it was accepted or
// after its previous answer was sent (keep-alive connections included).
// Management clients send a request head at once and rarely pause a minute
// between requests; a client that leaks connections, or one that sends a
// byte now and then on purpose, holds a connection no longer than this.
inline constexpr std::chrono::seconds kConnectionTimeout{60};

// The API keeps at least this many connections whatever the descriptor limit.
inline constexpr unsigned kMinConnections = 16;

// The number of connections the API holds for a process allowed
// `open_files` descriptors: half of them, at least kMinConnections. The
// other half is left to the proxies, which open one socket for every client
// they relay and a few of their own, and are what the process is for; the
// API itself needs a few more for its event threads and listener.
unsigned ConnectionLimitFor(uint64_t open_files);

// ConnectionLimitFor the process's soft RLIMIT_NOFILE, read now.
unsigned ConnectionLimit();

}  // namespace zelvar::http
