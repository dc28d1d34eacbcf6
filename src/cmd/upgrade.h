// Live upgrade of the running process (SIGUSR2 in `start` mode): the
// executable file the process was started from runs again, with the same
// arguments and environment, and takes over every proxy's listening
// sockets and sessions over the handover channel (upgrade/).
//
// The handover has two phases, so that clients wait only for the second.
// The old side (RunUpgrade) starts the successor, waits for its greeting,
// holds the table of proxies still and, while it serves, sends the
// definitions and listening sockets; the successor builds every proxy on
// them without reading and says "prepared". Then the old side stops every
// proxy's sockets (the loops hand on what they took), sends the sessions
// and heartbeats and waits for "ready": the successor reads from the
// moment it imported them. Then the old side exits with status 0. Any
// failure on the way (the file cannot run, the new program crashes, speaks
// another version, cannot build a proxy or import a session, or takes
// longer than kUpgradeBound) ends the successor, receiving resumes, the
// table takes changes again, and the old process goes on serving.
//
// The new side (TakeOver) runs in place of the start-up registrations.
//
// RememberLaunch comes first thing in main; RunUpgrade runs on the signal
// control's upgrade thread, one at a time; TakeOver on the start-up thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/status.h"
#include "log/logger.h"
#include "proxy/definition_digest.h"
#include "proxy/watch_file_supervisor.h"
#include "upgrade/handover_format.h"
#include "upgrade/successor.h"

namespace zelvar::api {
class API;
}

namespace zelvar::cmd {

class DefinitionReloader;

// The longest an upgrade may take, from the start of the new process to
// its "ready".
inline constexpr int64_t kUpgradeBoundNs = 5'000'000'000;

// How this process was started: what an upgrade runs again.
void RememberLaunch(upgrade::Launch launch);

// Whether this process was started by an upgrade: the channel's variable is
// set.
bool StartedByUpgrade();

// What besides the proxies an upgrade hands over: the API's listening
// sockets and the ports the definitions directory owns. Either may be
// null. Set by start-up before SIGUSR2 is taken.
struct UpgradeSources {
  api::API* api = nullptr;
  DefinitionReloader* reloader = nullptr;
};

// The directory's ports as records, each small enough for one message.
std::vector<upgrade::Record> DirectoryRecords(
    const std::vector<std::pair<int64_t, proxy::DefinitionDigest>>& owned);

// The old side: one upgrade. Returns only when it failed ("upgrade failed"
// logged); a successful one ends the process with status 0.
void RunUpgrade(const log::Logger& logger, const UpgradeSources& sources);

// What the new side took over besides the proxies: the API's listening
// sockets (-1: none), for the API to serve on.
struct TakenOver {
  int api = -1;
  int probes = -1;
  std::optional<proxy::WatchFileState> watch;  // the watch file's supervisor's
};

// The new side: takes every proxy over from the old process, and the
// directory's ports into `reloader` (may be null). On failure the old
// process is told why and goes on; the error is returned.
Status TakeOver(const log::Logger& logger, DefinitionReloader* reloader, TakenOver* out);

}  // namespace zelvar::cmd
