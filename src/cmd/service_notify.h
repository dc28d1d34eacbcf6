// ServiceNotifier: tells a service manager how the process is doing, with
// the datagram protocol of $NOTIFY_SOCKET: one datagram of newline-separated
// VAR=value assignments ("READY=1", "WATCHDOG=1", ...) sent to a Unix
// socket given as a path ("/run/...") or an abstract name ("@name"). When
// the variable is unset, or names no usable socket, the notifier is inert.
//
// Any thread may call Send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelvar::cmd {

class ServiceNotifier {
 public:
  // `socket`: the value of NOTIFY_SOCKET (empty: inert). `watchdogUsec`:
  // the service manager's watchdog period in microseconds (0: none).
  ServiceNotifier(std::string socket, int64_t watchdogUsec);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (a watchdog meant
  // for another process is ignored).
  static std::unique_ptr<ServiceNotifier> FromEnvironment();

  bool enabled() const { return fd_ >= 0; }
  // The watchdog period in microseconds; 0 when none is asked for or the
  // notifier is inert.
  int64_t watchdogUsec() const { return enabled() ? watchdogUsec_ : 0; }

  // Sends one message; false when inert or the send failed.
  bool Send(std::string_view state) const;

 private:
  int fd_ = -1;
  std::string address_;  // the socket address, length included
  int64_t watchdogUsec_ = 0;
};

// "RELOADING=1" with the monotonic time the service manager asks for.
std::string ReloadingMessage();

}  // namespace zelvar::cmd
