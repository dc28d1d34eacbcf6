/*
 * Turns the environment a service manager sets up into a datagram socket plus a ready-made
 * destination address, and sends state messages over it. The constructor either completes both or
 * returns early with nothing to send to, and an open descriptor is what marks the notifier as
 * enabled. Send uses only what the constructor stored and changes no member, so it needs no lock.
 * The watchdog period travels alongside and is dropped when it is addressed to another process.
 */
#include "cmd/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zelvar::cmd {
namespace {

// Whole decimal digits only, no sign; false on overflow or anything else.
bool ParseUnsigned(const char* text, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Tests before multiplying, because signed overflow is undefined. With v = 922337203685477580
    // a next digit 7 still fits and gives INT64_MAX, while 8 lowers the limit to ...579 and is
    // refused.
    if (v > (INT64_MAX - (*p - '0')) / 10) return false;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket, int64_t watchdogUsec)
    : watchdogUsec_(watchdogUsec > 0 ? watchdogUsec : 0) {
  // Only absolute paths and abstract names: a relative path would depend
  // on the working directory.
  if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@')) return;
  sockaddr_un sa{};
  // An equal size is refused too: a path needs one more byte for its terminating zero, which the
  // zeroed sa supplies.
  if (socket.size() >= sizeof sa.sun_path) return;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket.data(), socket.size());
  // For an abstract name the length decides where the name ends, so a counted trailing zero would
  // become part of it: "@ab" gives the offset plus 3, "/ab" the offset plus 4.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  if (socket[0] == '@') {
    sa.sun_path[0] = '\0';  // abstract: no terminating zero either
  } else {
    len += 1;
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  address_.assign(reinterpret_cast<const char*>(&sa), len);
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  int64_t usec = 0;
  if (!ParseUnsigned(std::getenv("WATCHDOG_USEC"), &usec)) usec = 0;
  int64_t pid = 0;
  if (ParseUnsigned(std::getenv("WATCHDOG_PID"), &pid) && pid != static_cast<int64_t>(getpid())) {
    usec = 0;
  }
  return std::make_unique<ServiceNotifier>(socket != nullptr ? socket : "", usec);
}

bool ServiceNotifier::Send(std::string_view state) const {
  if (fd_ < 0) return false;
  ssize_t sent;
  // A signal can interrupt the call before anything is sent, so only EINTR is retried; other
  // errors make the result false.
  do {
    sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(address_.data()),
                    static_cast<socklen_t>(address_.size()));
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(state.size());
}

std::string ReloadingMessage() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t usec = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace zelvar::cmd
