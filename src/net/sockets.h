// Thin wrappers over the socket, timer and readiness system calls that the
// relay, its peer and the benchmark tools share, so that each call and its
// retry rules are written once. They return what the system call returns
// (-1 with errno set on failure) and log nothing: the caller knows what a
// failure means for it. Any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/udp_address.h"

namespace zelvar::net {

// ---- opening ----

// A non-blocking (unless `blocking`) UDP socket of `family`, closed on exec.
int OpenUdp(int family, bool blocking = false);
// Sets IPV6_V6ONLY on an IPv6 socket.
int SetV6Only(int fd, bool on);
// Binds `fd` (of `family`) to `addr`; an IPv4 address is given to an IPv6
// socket in IPv4-mapped form.
int BindTo(int fd, const UdpAddress& addr, int family);

// Asks for `bytes` of receive and send buffer: past the system's limit when
// the process may (SO_RCVBUFFORCE, SO_SNDBUFFORCE), else up to that limit.
void ForceBuffers(int fd, int bytes);
// Asks for `bytes` of receive and send buffer within the system's limit.
void SetBuffers(int fd, int bytes);
// Asks for `bytes` of receive buffer, past the system's limit when the
// process may. The kernel doubles the figure for its bookkeeping and
// charges each queued datagram with what it occupies (its "truesize",
// about 4.3 KB for a 2 KB datagram on loopback), not with its length.
void ForceReceiveBuffer(int fd, int bytes);

// Has the kernel tell, with each datagram received after a drop, how many
// datagrams the socket has dropped so far for want of receive buffer
// (SO_RXQ_OVFL; read with DropsReported).
int ReportDrops(int fd);
// The socket's running total of drops carried by a received message, if
// the message carries it; a message carries none before the first drop.
bool DropsReported(const msghdr& h, uint32_t* total);

// Has the kernel stamp each datagram with the system time at which it
// arrived (SO_TIMESTAMPNS; read with ArrivalReported).
int ReportArrival(int fd);
// The arrival time a received message carries, in nanoseconds of the
// system time, if it carries one.
bool ArrivalReported(const msghdr& h, int64_t* realtime_ns);

// ---- association ----

// Connects a UDP socket: the kernel then takes only datagrams from that
// address and skips the route lookup on every send.
int ConnectTo(int fd, const sockaddr_storage& to, socklen_t to_len);
// Dissolves an earlier association (connect to AF_UNSPEC).
int Dissolve(int fd);

// ---- sending one datagram ----

// Sends one datagram on a connected socket. An interrupted call is made
// again; a call that only reported an ICMP error pending on the socket
// (net/icmp_errors.h; the kernel then drops the datagram) is made once
// more, so that an error about an earlier datagram does not lose this one.
ssize_t SendConnected(int fd, const void* data, size_t len);

// Reads and throws away what waits in a socket's receive queue (at most
// `limit` datagrams, and pending ICMP errors), so that a socket handed to
// a new owner gives it nothing meant for the old one.
void DiscardPending(int fd, int limit);

// ---- readiness and timers ----

// An epoll instance, closed on exec.
int OpenEpoll();
// A non-blocking timer descriptor on the monotonic clock, closed on exec.
int OpenTimerFd();
// Sets the timer to fire once at monotonic time `at_ns` (at least 1).
int ArmTimerAt(int fd, int64_t at_ns);
// Reads (and so resets) a fired timer descriptor; returns its expirations.
uint64_t DrainTimer(int fd);

// ---- sending in batches ----

// What became of the messages given to SendAll.
class SendReport {
 public:
  // Messages [first, first + count) left.
  virtual void Sent(size_t first, size_t count) = 0;
  // Message `index` did not leave; `err` says why.
  virtual void Failed(size_t index, int err) = 0;

 protected:
  ~SendReport() = default;
};

// Sends `count` messages with as few sendmmsg calls as it takes. An
// interrupted call (EINTR) is made again; a message that fails, including
// one that finds a non-blocking socket's buffer full (EAGAIN), is reported
// and skipped, so that one bad message never holds up the rest and a full
// buffer never spins the caller.
void SendAll(int fd, mmsghdr* msgs, size_t count, SendReport* report);

}  // namespace zelvar::net
