#include "cmd/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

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

// The write end of the pipe through which the handler hands signals to the
// control thread; written once before any handler is installed.
int signalPipe = -1;
int signalReadFd = -1;  // the control thread's end; -1: no signal taken over

// Without the control thread, the signals taken over would go unanswered:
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

// Ends the process by `sig` as if no handler had been installed.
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
    default: return "signal";
  }
}

class Control {
 public:
  Control(log::Logger logger, std::function<void()> reload, int64_t drainSeconds,
          std::shared_ptr<const ServiceNotifier> notifier, int readFd)
      : logger_(std::move(logger)),
        reload_(std::move(reload)),
        drainSeconds_(drainSeconds),
        notifier_(std::move(notifier)),
        readFd_(readFd) {}

  [[noreturn]] void Run() {
    // Signals that came during start-up wait in the pipe until now.
    notifier_->Send("READY=1");
    while (true) {
      int timeoutMs = -1;
      if (draining_) {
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

 private:
  void OnSignal(int sig) {
    if (sig == SIGHUP) {
      Reload();
      return;
    }
    if (draining_) {
      logger_.Last(log::Level::kWarn, "graceful stop cut short",
                   {log::Str("signal", SignalName(sig))});
      DieBy(sig);
    }
    notifier_->Send("STOPPING=1");
    if (drainSeconds_ <= 0) DieBy(sig);
    draining_ = true;
    deadline_ = net::MonotonicNanos() + drainSeconds_ * 1000000000;
    proxy::GetServiceState().StartDrain();
    logger_.Info("graceful stop started",
                 {log::Str("signal", SignalName(sig)), log::Int("drain seconds", drainSeconds_),
                  log::Int("sessions", proxy::GetManager().ClientSessions())});
  }

  void Reload() {
    // A stop under way is not interrupted by a reload.
    if (draining_ || !reload_) return;
    notifier_->Send(ReloadingMessage());
    reload_();
    notifier_->Send("READY=1");
  }

  void CheckDrain(int64_t now) {
    const int64_t sessions = proxy::GetManager().ClientSessions();
    if (sessions > 0 && now < deadline_) return;
    logger_.Last(log::Level::kInfo, "graceful stop finished",
                 {log::Str("reason", sessions > 0 ? "time is up" : "no session left"),
                  log::Int("sessions", sessions)});
    proxy::EndKernelRequestsBeforeExit();
    std::_Exit(0);
  }

  log::Logger logger_;
  std::function<void()> reload_;
  const int64_t drainSeconds_;
  std::shared_ptr<const ServiceNotifier> notifier_;
  const int readFd_;
  bool draining_ = false;
  int64_t deadline_ = 0;
};

// Feeds the watchdog at half its period (the other half leaves room for a
// late wake-up), but only while no loop is stuck in a round: a hung loop
// starves it, and the service manager restarts the process. A thread of its
// own, so that a reload waiting on slow name lookups does not starve it.
[[noreturn]] void FeedWatchdog(std::shared_ptr<const ServiceNotifier> notifier) {
  const auto period = std::chrono::microseconds(notifier->watchdogUsec() / 2);
  while (true) {
    (void)FeedWatchdogOnce(*notifier, proxy::DefaultLoopPool());
    std::this_thread::sleep_for(period);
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

void PrepareServiceControl(bool reload) {
  const bool stopSignals = DrainSecondsFromEnvironment() > 0 ||
                           ServiceNotifier::FromEnvironment()->enabled();
  if (!stopSignals && !reload) return;
  int fds[2];
  // Non-blocking: a burst of signals never blocks the handler.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their defaults
  signalPipe = fds[1];
  signalReadFd = fds[0];
  if (reload) Install(SIGHUP);
  if (stopSignals) {
    Install(SIGTERM);
    Install(SIGINT);
  }
}

void StartServiceControl(log::Logger logger, std::function<void()> reload) {
  std::shared_ptr<const ServiceNotifier> notifier = ServiceNotifier::FromEnvironment();
  const int64_t drainSeconds = DrainSecondsFromEnvironment();
  if (notifier->watchdogUsec() > 0) {
    StartThread([notifier] { FeedWatchdog(notifier); });
  }
  if (signalReadFd < 0) {
    notifier->Send("READY=1");
    return;
  }
  StartThread([logger, reload = std::move(reload), drainSeconds, notifier]() mutable {
    Control(std::move(logger), std::move(reload), drainSeconds, notifier, signalReadFd).Run();
  });
}

}  // namespace zelvar::cmd
