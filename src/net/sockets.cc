/*
 * Opens, configures, connects and drains UDP sockets, makes epoll and timer descriptors, and sends
 * datagrams singly or in batches. No state is kept here between calls; it lives in the descriptor
 * the caller passes. What ReportDrops and ReportArrival switch on is read back from received
 * messages by DropsReported and ArrivalReported, both through FindControl. SendConnected and
 * DiscardPending carry on past interrupted calls and ICMP errors, while SendAll repeats only
 * interrupted calls.
 */
#include "net/sockets.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/icmp_errors.h"

namespace zelvar::net {

namespace {

// The socket-level control message of `type` with at least `len` bytes of
// data that a received message carries, or null.
const cmsghdr* FindControl(const msghdr& h, int type, size_t len) {
  if (h.msg_controllen < CMSG_LEN(len)) return nullptr;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    // The length test lets callers copy `len` bytes out of the data without reading past the
    // control message.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == type && c->cmsg_len >= CMSG_LEN(len)) {
      return c;
    }
  }
  return nullptr;
}

}  // namespace

int OpenUdp(int family, bool blocking) {
  return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
}

int SetV6Only(int fd, bool on) {
  const int value = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value);
}

int BindTo(int fd, const UdpAddress& addr, int family) {
  sockaddr_storage sa;
  // The length is 0 when the address is empty or is an IPv6 one meant for an IPv4 socket; bind
  // then refuses it.
  const socklen_t len = addr.ToSockaddr(family, &sa);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len);
}

void ForceBuffers(int fd, int bytes) {
  // The forced option needs a privilege, so its failure is expected. If the plain one fails too,
  // the socket keeps the size it had.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

void SetBuffers(int fd, int bytes) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void ForceReceiveBuffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

int ReportDrops(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

bool DropsReported(const msghdr& h, uint32_t* total) {
  const cmsghdr* c = FindControl(h, SO_RXQ_OVFL, sizeof *total);
  if (c == nullptr) return false;
  // Copied rather than cast, since control data need not be aligned for its type.
  std::memcpy(total, CMSG_DATA(c), sizeof *total);
  return true;
}

int ReportArrival(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

bool ArrivalReported(const msghdr& h, int64_t* realtime_ns) {
  const cmsghdr* c = FindControl(h, SCM_TIMESTAMPNS, sizeof(timespec));
  if (c == nullptr) return false;
  timespec ts;
  std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
  *realtime_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

int ConnectTo(int fd, const sockaddr_storage& to, socklen_t to_len) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len);
}

int Dissolve(int fd) {
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  return ::connect(fd, &unspec, sizeof unspec);
}

ssize_t SendConnected(int fd, const void* data, size_t len) {
  bool retried = false;
  while (true) {
    const ssize_t sent = ::send(fd, data, len, 0);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    // Reporting a pending ICMP error clears it, so a second try can succeed. One retry is the
    // limit, or a peer that keeps answering with errors could hold the loop; interrupted calls do
    // not use it up.
    if (retried || !IsIcmpError(errno)) return -1;
    retried = true;
  }
}

void DiscardPending(int fd, int limit) {
  uint8_t byte;
  // Errors and interruptions count against `limit` too, so the loop ends even while datagrams keep
  // arriving.
  for (int i = 0; i < limit; ++i) {
    // MSG_TRUNC: one byte of room takes the whole datagram off the queue.
    if (::recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) continue;
    if (errno == EINTR || IsIcmpError(errno)) continue;
    return;  // empty (EAGAIN) or failing
  }
}

int OpenEpoll() { return epoll_create1(EPOLL_CLOEXEC); }

int OpenTimerFd() { return timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }

int ArmTimerAt(int fd, int64_t at_ns) {
  itimerspec setting{};
  const int64_t at = std::max<int64_t>(at_ns, 1);  // 0 would disarm
  // 2500000000 ns becomes 2 s and 500000000 ns; tv_nsec must stay below one second.
  setting.it_value.tv_sec = at / 1000000000;
  setting.it_value.tv_nsec = at % 1000000000;
  return timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

uint64_t DrainTimer(int fd) {
  uint64_t expirations = 0;
  // On a timer that has not fired the non-blocking read fails, which counts as 0 expirations.
  if (::read(fd, &expirations, sizeof expirations) != sizeof expirations) return 0;
  return expirations;
}

void SendAll(int fd, mmsghdr* msgs, size_t count, SendReport* report) {
  // Messages before `done` have been reported. sendmmsg stops short at a failing message, and its
  // error shows when the next call starts with it: with 5 messages and index 2 bad, the reports
  // are Sent(0, 2), Failed(2), Sent(3, 2).
  size_t done = 0;
  while (done < count) {
    // The kernel takes at most UIO_MAXIOV messages a call; the loop sends
    // the rest.
    const int r = sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done), 0);
    if (r > 0) {
      report->Sent(done, static_cast<size_t>(r));
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The first message of the call failed; the others may still leave.
    report->Failed(done, r < 0 ? errno : EIO);
    ++done;
  }
}

}  // namespace zelvar::net
