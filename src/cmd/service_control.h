// Service control: what the process does for a service manager or an
// orchestrator once it has started. A control thread receives the signals
// it takes over and tells the service manager about the process's state; a
// watchdog thread, when the service manager asks for one, feeds it while
// every event loop makes progress.
//
// - SIGHUP, when a reload routine is given: re-reads the definitions
//   (RELOADING=1, then READY=1). Without one, SIGHUP keeps its default.
// - SIGTERM and SIGINT, with a drain of N > 0 seconds
//   (ZELVAR_DRAIN_SECONDS): a graceful stop. The process stops taking new
//   clients, lets the sessions it has run until they have all ended (the
//   sweeper ends a session after its client timeout without traffic) or N
//   seconds passed, and exits with status 0. A second signal ends it at
//   once. With no drain they end the process at once, by the signal as
//   before (after STOPPING=1 when a service manager listens); with no drain
//   and no service manager they are not touched at all.
//
// Both calls come once, from the start-up thread.
#pragma once

#include <cstdint>
#include <functional>

#include "cmd/service_notify.h"
#include "log/logger.h"
#include "proxy/loop_pool.h"

namespace zelvar::cmd {

// One watchdog round: sends WATCHDOG=1 unless a loop of `pool` is stuck in
// a round; false when nothing was sent.
bool FeedWatchdogOnce(const ServiceNotifier& notifier, const proxy::LoopPool& pool);

// The drain in seconds from ZELVAR_DRAIN_SECONDS: a whole number from 0 to
// 86400; anything else (unset, empty, negative, not a number) is 0.
int64_t DrainSecondsFromEnvironment();

// Takes over the signals as described above, first thing at start-up: a
// signal that comes during start-up is answered once start-up is over.
// `reload`: whether SIGHUP reloads.
void PrepareServiceControl(bool reload);

// When start-up is over: starts the control thread, which sends READY=1
// when a service manager listens and answers the signals taken over.
// `reload` is empty when PrepareServiceControl got false. A thread that
// cannot be started ends the process with a fatal line.
void StartServiceControl(log::Logger logger, std::function<void()> reload);

}  // namespace zelvar::cmd
