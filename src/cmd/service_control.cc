#include "cmd/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/mutex_lock.h"
#include "base/thread_annotations.h"
#include "cmd/service_notify.h"
#include "net/clock.h"
#include "proxy/loop_health.h"
#include "proxy/loop_pool.h"
#include "proxy/manager.h"
#include "proxy/service_state.h"

namespace zelvar::cmd {
namespace {

constexpr int64_t kMaxDrainSeconds = 86400;
// How often a drain looks whether any session is left.
constexpr int64_t kDrainCheckNs = 100000000;
// The shortest pause between two watchdog pings: a service manager that
// asks for a period of a few microseconds would otherwise get a thread
// that sends without pause.
constexpr std::chrono::microseconds kMinWatchdogFeed{1000};

// The write end of the pipe through which the handler hands signals to the
// signal thread; written once before any handler is installed.
int signalPipe = -1;

// Without the signal thread, the signals taken over would go unanswered:
// end the process with a line instead, as start-up does when it runs out
// of a resource.
[[noreturn]] void ControlFailed(const char* what) {
  log::Logger().Fatal("service control failed", {log::Err(what)});
}

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // Only 64 KiB of signals nobody has read yet would fill the pipe.
  ssize_t ignored = ::write(signalPipe, &byte, 1);
  (void)ignored;
  errno = saved;
}

void Install(int sig) {
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Ends the process by `sig` as if no handler had been installed. As PID 1
// of a PID namespace, where the kernel drops a signal a process sends
// itself without a handler, it exits with 128 + `sig` instead.
[[noreturn]] void DieBy(int sig) {
  proxy::EndKernelRequestsBeforeExit();
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
  // Blocked in this thread only: the process ends all the same.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::_Exit(128 + sig);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR2: return "SIGUSR2";
    default: return "signal";
  }
}

// Acts on the signals taken over. Two threads share it: the signal thread
// reads the pipe and acts on a stop at once; the reload thread runs the
// reloads it is asked for, one at a time, so that a reload waiting on slow
// name lookups never holds a stop up. A stop wins over a reload: once it
// has begun no reload starts, and one under way tells the service manager
// nothing more.
class Control {
 public:
  Control(log::Logger logger, int64_t drainSeconds, std::shared_ptr<const ServiceNotifier> notifier,
          int readFd)
      : logger_(std::move(logger)),
        drainSeconds_(drainSeconds),
        notifier_(std::move(notifier)),
        readFd_(readFd) {}

  // Start-up is over: from now on SIGHUP runs `reload` (none: SIGHUP is not
  // taken over), and the service manager hears READY=1.
  void StartupDone(std::function<void()> reload, std::function<void()> upgrade) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    reload_ = std::move(reload);
    upgrade_ = std::move(upgrade);
    startupDone_ = true;
    if (!stopping_) notifier_->Send("READY=1");
    wake_.SignalAll();
  }

  [[noreturn]] void ReadSignals() EXCLUDES(mu_) {
    while (true) {
      int timeoutMs = -1;
      if (StopBegun()) {
        CheckDrain(net::MonotonicNanos());
        timeoutMs = static_cast<int>(kDrainCheckNs / 1000000);
      }
      pollfd p{readFd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) continue;
      unsigned char sigs[16];
      const ssize_t n = ::read(readFd_, sigs, sizeof sigs);
      for (ssize_t i = 0; i < n; ++i) OnSignal(sigs[i]);
    }
  }

  [[noreturn]] void RunReloads() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (true) {
      // Signals that came during start-up are answered once it is over.
      // Not while an upgrade hands the proxies over.
      while (!(reloadWanted_ && startupDone_) || stopping_ || upgrading_) wake_.Wait(mu_);
      reloadWanted_ = false;
      reloading_ = true;
      std::function<void()> reload = reload_;
      notifier_->Send(ReloadingMessage());
      lock.Unlock();
      if (reload) reload();
      lock.Lock();
      reloading_ = false;
      wake_.SignalAll();
      if (!stopping_) notifier_->Send("READY=1");
    }
  }

  // Runs the upgrades SIGUSR2 asks for, one at a time, after a reload
  // under way. One that succeeds ends the process.
  [[noreturn]] void RunUpgrades() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (true) {
      while (!upgrading_ || reloading_ || stopping_) {
        if (stopping_) upgrading_ = false;
        wake_.Wait(mu_);
      }
      std::function<void()> upgrade = upgrade_;
      notifier_->Send(ReloadingMessage());
      lock.Unlock();
      if (upgrade) upgrade();
      lock.Lock();
      upgrading_ = false;
      wake_.SignalAll();
      if (!stopping_) notifier_->Send("READY=1");
    }
  }

 private:
  void OnSignal(int sig) EXCLUDES(mu_) {
    if (sig == SIGHUP) {
      // Several while one runs make one more: it reads the directory as it
      // is by then.
      MutexLock lock(&mu_);
      reloadWanted_ = true;
      wake_.SignalAll();
      return;
    }
    if (sig == SIGUSR2) {
      MutexLock lock(&mu_);
      const char* refused = stopping_      ? "a graceful stop is under way"
                            : upgrading_   ? "an upgrade is under way"
                            : !startupDone_ ? "start-up is not over"
                            : !upgrade_     ? "this process cannot upgrade"
                                            : nullptr;
      if (refused != nullptr) {
        logger_.Warn("upgrade refused", {log::Str("reason", refused)});
        return;
      }
      upgrading_ = true;
      wake_.SignalAll();
      return;
    }
    MutexLock lock(&mu_);
    if (stopping_) {
      logger_.Last(log::Level::kWarn, "graceful stop cut short",
                   {log::Str("signal", SignalName(sig))});
      DieBy(sig);
    }
    stopping_ = true;
    notifier_->Send("STOPPING=1");
    if (drainSeconds_ <= 0) DieBy(sig);
    deadline_ = net::MonotonicNanos() + drainSeconds_ * 1000000000;
    proxy::GetServiceState().StartDrain();
    logger_.Info("graceful stop started",
                 {log::Str("signal", SignalName(sig)), log::Int("drain seconds", drainSeconds_),
                  log::Int("sessions", proxy::GetManager().ClientSessions())});
  }

  bool StopBegun() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return stopping_;
  }

  void CheckDrain(int64_t now) EXCLUDES(mu_) {
    const int64_t sessions = proxy::GetManager().ClientSessions();
    {
      MutexLock lock(&mu_);
      if (sessions > 0 && now < deadline_) return;
    }
    logger_.Last(log::Level::kInfo, "graceful stop finished",
                 {log::Str("reason", sessions > 0 ? "time is up" : "no session left"),
                  log::Int("sessions", sessions)});
    proxy::EndKernelRequestsBeforeExit();
    std::_Exit(0);
  }

  const log::Logger logger_;
  const int64_t drainSeconds_;
  const std::shared_ptr<const ServiceNotifier> notifier_;
  const int readFd_;
  Mutex mu_;
  CondVar wake_;  // start-up ended, a reload was asked for, or a stop began
  std::function<void()> reload_ GUARDED_BY(mu_);
  std::function<void()> upgrade_ GUARDED_BY(mu_);
  bool startupDone_ GUARDED_BY(mu_) = false;
  bool reloadWanted_ GUARDED_BY(mu_) = false;
  bool reloading_ GUARDED_BY(mu_) = false;
  bool upgrading_ GUARDED_BY(mu_) = false;  // asked for or under way
  bool stopping_ GUARDED_BY(mu_) = false;
  int64_t deadline_ GUARDED_BY(mu_) = 0;
};

// The control of the process once PrepareServiceControl made it; never
// destroyed (its threads run until the process ends).
Control* control = nullptr;

// Feeds the watchdog at half its period (the other half leaves room for a
// late wake-up), but only while no loop is stuck in a round: a hung loop
// starves it, and the service manager restarts the process. A thread of its
// own, so that a reload waiting on slow name lookups does not starve it.
[[noreturn]] void FeedWatchdog(std::shared_ptr<const ServiceNotifier> notifier,
                               std::chrono::microseconds interval) {
  while (true) {
    (void)FeedWatchdogOnce(*notifier, proxy::DefaultLoopPool());
    std::this_thread::sleep_for(interval);
  }
}

// Runs `body` on a detached thread; a failure to start it, or an exception
// out of it, ends the process with a line.
template <typename Body>
void StartThread(Body body) {
  try {
    std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        ControlFailed(e.what());
      } catch (...) {
        ControlFailed("unknown exception");
      }
    }).detach();
  } catch (const std::exception& e) {
    ControlFailed(e.what());
  }
}

}  // namespace

bool FeedWatchdogOnce(const ServiceNotifier& notifier, const proxy::LoopPool& pool) {
  if (proxy::FindStuckLoop(pool, net::MonotonicNanos())) return false;
  return notifier.Send("WATCHDOG=1");
}

int64_t DrainSecondsFromEnvironment() {
  const char* text = std::getenv("ZELVAR_DRAIN_SECONDS");
  if (text == nullptr || *text == '\0') return 0;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    if (v > kMaxDrainSeconds) return 0;
  }
  return v;
}

std::chrono::microseconds WatchdogFeedInterval(int64_t watchdogUsec) {
  return std::max(std::chrono::microseconds(watchdogUsec / 2), kMinWatchdogFeed);
}

void PrepareServiceControl(log::Logger logger, bool reload) {
  int fds[2];
  // Non-blocking: a burst of signals never blocks the handler.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their defaults
  signalPipe = fds[1];
  control = new Control(std::move(logger), DrainSecondsFromEnvironment(),
                        ServiceNotifier::FromEnvironment(), fds[0]);
  StartThread([] { control->ReadSignals(); });
  if (reload) {
    StartThread([] { control->RunReloads(); });
    StartThread([] { control->RunUpgrades(); });
    Install(SIGHUP);
    Install(SIGUSR2);
  }
  Install(SIGTERM);
  Install(SIGINT);
}

void StartServiceControl(const log::Logger& logger, std::function<void()> reload,
                         std::function<void()> upgrade) {
  std::shared_ptr<const ServiceNotifier> notifier = ServiceNotifier::FromEnvironment();
  if (const int64_t usec = notifier->watchdogUsec(); usec > 0) {
    const std::chrono::microseconds interval = WatchdogFeedInterval(usec);
    if (interval > std::chrono::microseconds(usec / 2)) {
      logger.Warn("watchdog period too short",
                  {log::Int("watchdog usec", usec), log::Int("feed usec", interval.count())});
    }
    StartThread([notifier, interval] { FeedWatchdog(notifier, interval); });
  }
  if (control == nullptr) {
    notifier->Send("READY=1");
    return;
  }
  control->StartupDone(std::move(reload), std::move(upgrade));
}

}  // namespace zelvar::cmd
