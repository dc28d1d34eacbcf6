// Service control: what the process does for a service manager or an
// orchestrator, from the first moment of start-up on. A signal thread
// receives the signals taken over (the handler only writes the signal's
// number into a pipe) and acts on a stop at once, whatever else goes on; a
// reload thread runs the reloads SIGHUP asks for; a watchdog thread, when
// the service manager asks for one, feeds it while every event loop makes
// progress.
//
// - SIGHUP, when a reload routine is given: re-reads the definitions
//   (RELOADING=1, then READY=1), on the reload thread, once start-up is
//   over; SIGHUPs that come during a reload make one more. Without a
//   routine, SIGHUP keeps its default. Ignored once a stop has begun.
// - SIGUSR2, in the same mode: a live upgrade (cmd/upgrade.h), on an
//   upgrade thread of its own, after a reload under way and before the
//   next (RELOADING=1, then READY=1 again when it fails). Refused with the
//   warn line "upgrade refused" during start-up, a graceful stop or
//   another upgrade.
// - SIGTERM and SIGINT, always: with a drain of N > 0 seconds
//   (ZELVAR_DRAIN_SECONDS), a graceful stop. The process stops taking new
//   clients, lets the sessions it has run until they have all ended (the
//   sweeper ends a session after its client timeout without traffic) or N
//   seconds passed, and exits with status 0. A second signal ends it at
//   once. With no drain they end the process at once (after STOPPING=1
//   when a service manager listens), by the signal; as PID 1 of a PID
//   namespace, where the kernel does not let a process die by its own
//   signal, with status 128 + the signal's number instead.
//
// A later stop or handover builds on the same two threads: the signal
// thread decides, and nothing it does waits for a reload.
//
// PrepareServiceControl comes once, first thing at start-up, and
// StartServiceControl once when start-up is over, both from the start-up
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "cmd/service_notify.h"
#include "log/logger.h"
#include "proxy/loop_pool.h"

namespace zelvar::cmd {

// One watchdog round: sends WATCHDOG=1 unless a loop of `pool` is stuck in
// a round; false when nothing was sent.
bool FeedWatchdogOnce(const ServiceNotifier& notifier, const proxy::LoopPool& pool);

// How often the watchdog is fed for the service manager's period: half of
// it, but at least every 1 ms.
std::chrono::microseconds WatchdogFeedInterval(int64_t watchdogUsec);

// The drain in seconds from ZELVAR_DRAIN_SECONDS: a whole number from 0 to
// 86400; anything else (unset, empty, negative, not a number) is 0.
int64_t DrainSecondsFromEnvironment();

// Takes the signals over as described above and starts the signal thread
// (and, when `reload`, the reload thread): from here on a stop is acted on
// at once, while a SIGHUP waits for the end of start-up. `logger` writes
// the stop's lines. A thread that cannot be started ends the process with
// a fatal line.
void PrepareServiceControl(log::Logger logger, bool reload);

// When start-up is over: sends READY=1 when a service manager listens
// (unless a stop has begun), hands SIGHUP's routine to the reload thread
// (`reload` is empty when PrepareServiceControl got false) and starts the
// watchdog thread when one is asked for (a period below 2 ms is fed every
// 1 ms, after the warn line "watchdog period too short").
// `upgrade` runs a SIGUSR2's upgrade (empty: refused as not possible).
void StartServiceControl(const log::Logger& logger, std::function<void()> reload,
                         std::function<void()> upgrade = {});

}  // namespace zelvar::cmd
