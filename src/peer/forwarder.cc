#include "peer/forwarder.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error_text.h"
#include "net/clock.h"
#include "peer/packet_info.h"
#include "peer/peer_socket.h"
#include "peer/session_table.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {
namespace {

// epoll tokens below 2^32 name the forwarder's own descriptors; session
// tokens carry a slot generation (never 0) in their upper half.
constexpr uint64_t kListenerToken = 0;
constexpr uint64_t kStopToken = 1;
constexpr uint64_t kSweepToken = 2;

constexpr int kMaxEvents = 256;
// Batches taken from one socket before the others get a turn.
constexpr int kMaxRoundsPerEvent = 8;
// Datagrams of relays read at once, each into a buffer of the largest size.
constexpr size_t kRelayBatch = 32;
// Answers read and wrapped before they leave in one sendmmsg.
constexpr size_t kAnswerBatch = 64;
// The largest answer a relay unwraps; longer ones would reach the client
// as an empty datagram, so they are dropped here and counted.
constexpr size_t kMaxAnswer = tarsk_encrypt::kMaxRealLen;
constexpr size_t kAnswerRoom = tarsk_encrypt::Encrypter::MaxWrappedSize(kMaxAnswer);
// Kernel buffers of a session socket: a burst of answers to one client
// waits there until the loop comes round.
constexpr int kSessionBufferBytes = 1 << 20;

uint64_t SessionToken(SessionTable::Ref ref) {
  return (static_cast<uint64_t>(ref.generation) << 32) | ref.slot;
}

}  // namespace

struct Forwarder::Loop {
  Loop(int listen, int stop, bool pktinfo, const Responder& r, const tarsk_encrypt::Encrypter& e,
       const ForwardSettings& s, SessionBudget* b, RefusalReporter* rep, ForwardCounters* c)
      : listen_fd(listen),
        stop_fd(stop),
        packet_info(pktinfo),
        responder(r),
        encrypter(e),
        settings(s),
        budget(b),
        reporter(rep),
        counters(c) {
    relay_buf.resize(kRelayBatch * kMaxDatagram);
    relay_msgs.resize(kRelayBatch);
    relay_iov.resize(kRelayBatch);
    relay_from.resize(kRelayBatch);
    relay_control.resize(packet_info ? kRelayBatch : 0);
    for (size_t i = 0; i < kRelayBatch; ++i) {
      relay_iov[i] = {relay_buf.data() + i * kMaxDatagram, kMaxDatagram};
      msghdr& h = relay_msgs[i].msg_hdr;
      h.msg_name = &relay_from[i];
      h.msg_iov = &relay_iov[i];
      h.msg_iovlen = 1;
    }
    answer_in.resize(kAnswerBatch * kMaxAnswer);
    answer_msgs.resize(kAnswerBatch);
    answer_iov.resize(kAnswerBatch);
    for (size_t i = 0; i < kAnswerBatch; ++i) {
      answer_iov[i] = {answer_in.data() + i * kMaxAnswer, kMaxAnswer};
      answer_msgs[i].msg_hdr.msg_iov = &answer_iov[i];
      answer_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    out_buf.resize(kAnswerBatch * kAnswerRoom);
    out_msgs.resize(kAnswerBatch);
    out_iov.resize(kAnswerBatch);
    out_addr.resize(kAnswerBatch);
    out_control.resize(kAnswerBatch);
    out_is_ack.resize(kAnswerBatch);
  }

  ~Loop() {
    sessions.ForEach([this](uint32_t, Session& s) {
      ::close(s.fd);
      budget->Closed();
    });
    for (int fd : {epoll_fd, sweep_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Status Start();
  void Serve();

  // Relay → server.
  void ReadRelays();
  void FromRelay(const msghdr& h, std::span<uint8_t> datagram);
  Session* SessionFor(const msghdr& h, size_t datagram_len, uint32_t* slot);
  void ToServer(Session& s, std::span<const uint8_t> payload);

  // Server → relay.
  void ReadServer(SessionTable::Ref ref);
  uint8_t* NextOut();  // room for the next wrapped answer
  void QueueOut(const Session& s, size_t len, bool ack);
  void QueueOut(const msghdr& relay, size_t len, bool ack);
  void FlushToRelays();

  // Idle sessions.
  void Sweep();
  void ArmSweep();
  void CloseSession(uint32_t slot);

  const int listen_fd, stop_fd;
  const bool packet_info;
  const Responder& responder;
  const tarsk_encrypt::Encrypter& encrypter;
  const ForwardSettings settings;
  SessionBudget* const budget;
  RefusalReporter* const reporter;
  ForwardCounters* const counters;

  int epoll_fd = -1;
  int sweep_fd = -1;
  int64_t sweep_at = -1;  // when the sweep timer fires, -1: disarmed
  int64_t now = 0;        // monotonic, taken once per loop round
  bool stopping = false;
  SessionTable sessions;
  std::string reason;

  // Datagrams of relays; the receive headers keep their buffers and
  // address slots, so before each read only what the kernel rewrites is set.
  std::vector<uint8_t> relay_buf;
  std::vector<mmsghdr> relay_msgs;
  std::vector<iovec> relay_iov;
  std::vector<sockaddr_storage> relay_from;
  std::vector<PacketInfo> relay_control;

  // Answers of the server, read from a session's connected socket.
  std::vector<uint8_t> answer_in;
  std::vector<mmsghdr> answer_msgs;
  std::vector<iovec> answer_iov;

  // Wrapped answers and ACKs waiting to leave the listening socket.
  std::vector<uint8_t> out_buf;
  std::vector<mmsghdr> out_msgs;
  std::vector<iovec> out_iov;
  std::vector<sockaddr_storage> out_addr;
  std::vector<PacketInfo> out_control;
  std::vector<bool> out_is_ack;
  size_t out_count = 0;
};

Forwarder::Forwarder(int listen_fd, int stop_fd, bool packet_info, const Responder& responder,
                     const tarsk_encrypt::Encrypter& encrypter, const ForwardSettings& settings,
                     SessionBudget* budget, RefusalReporter* reporter)
    : loop_(std::make_unique<Loop>(listen_fd, stop_fd, packet_info, responder, encrypter, settings,
                                   budget, reporter, &counters_)) {}

Forwarder::~Forwarder() = default;

Status Forwarder::Run() {
  if (Status st = loop_->Start(); !st.ok()) return st;
  loop_->Serve();
  return Status::Ok();
}

Status Forwarder::Loop::Start() {
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return Status::Error("epoll_create1: " + ErrnoText(errno));
  sweep_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (sweep_fd < 0) return Status::Error("timerfd_create: " + ErrnoText(errno));
  for (auto [fd, token] : {std::pair{listen_fd, kListenerToken}, std::pair{stop_fd, kStopToken},
                           std::pair{sweep_fd, kSweepToken}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return Status::Error("epoll_ctl: " + ErrnoText(errno));
    }
  }
  return Status::Ok();
}

void Forwarder::Loop::Serve() {
  epoll_event events[kMaxEvents];
  while (!stopping) {
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, -1);
    if (n < 0) continue;  // EINTR; nothing else can fail on a valid epoll descriptor
    now = net::MonotonicNanos();
    for (int i = 0; i < n && !stopping; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token >> 32 != 0) {
        ReadServer(SessionTable::Ref{static_cast<uint32_t>(token),
                                     static_cast<uint32_t>(token >> 32)});
      } else if (token == kListenerToken) {
        FlushToRelays();  // answers do not wait behind a batch of requests
        ReadRelays();
      } else if (token == kSweepToken) {
        uint64_t expirations;
        ssize_t ignored = ::read(sweep_fd, &expirations, sizeof expirations);
        (void)ignored;
        sweep_at = -1;
        Sweep();
      } else if (token == kStopToken) {
        stopping = true;
      }
    }
    FlushToRelays();
  }
}

// ---- relay → server ----

void Forwarder::Loop::ReadRelays() {
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    for (size_t i = 0; i < kRelayBatch; ++i) {
      msghdr& h = relay_msgs[i].msg_hdr;
      h.msg_namelen = sizeof(sockaddr_storage);
      if (packet_info) {
        h.msg_control = &relay_control[i];
        h.msg_controllen = sizeof(PacketInfo);
      }
    }
    const int n = recvmmsg(listen_fd, relay_msgs.data(), kRelayBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;  // drained; a pending socket error is not the datagrams' fault
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      FromRelay(relay_msgs[i].msg_hdr,
                {relay_buf.data() + i * kMaxDatagram, relay_msgs[i].msg_len});
    }
    if (static_cast<size_t>(n) < kRelayBatch) return;
  }
}

void Forwarder::Loop::FromRelay(const msghdr& h, std::span<uint8_t> datagram) {
  ++counters->received;
  const auto* from = static_cast<const sockaddr*>(h.msg_name);
  std::span<uint8_t> payload;
  size_t ack_len = 0;
  Outcome outcome;
  if ((h.msg_flags & MSG_TRUNC) != 0) {
    reason = "datagram larger than " + std::to_string(kMaxDatagram) + " bytes";
    outcome = Outcome::kRefused;
  } else {
    outcome = responder.Unwrap(datagram, &payload, NextOut(), &ack_len, &reason);
  }
  switch (outcome) {
    case Outcome::kPayload:
      break;
    case Outcome::kAck:
      ++counters->heartbeats;
      if (ack_len == 0) {
        ++counters->send_errors;  // the cipher library failed
      } else {
        QueueOut(h, ack_len, true);
      }
      return;
    case Outcome::kHeartbeat:
      ++counters->heartbeats;
      return;
    case Outcome::kReply:
      ++counters->replies;
      return;
    case Outcome::kRefused:
    case Outcome::kEcho:  // Unwrap never echoes
      ++counters->refused;
      reporter->Report(AddressText(from, h.msg_namelen), datagram.size(), reason);
      return;
  }
  uint32_t slot;
  Session* s = SessionFor(h, datagram.size(), &slot);
  if (s == nullptr) return;
  sessions.Touch(slot, now);
  ToServer(*s, payload);
}

Session* Forwarder::Loop::SessionFor(const msghdr& h, size_t datagram_len, uint32_t* slot) {
  const auto* from = static_cast<const sockaddr*>(h.msg_name);
  const RelayKey key = RelayKey::Of(net::UdpAddress::FromSockaddr(from, h.msg_namelen));
  SessionTable::Ref ref;
  Session* s = sessions.Find(key, &ref);
  if (s == nullptr) {
    if (!budget->TryOpen()) {
      ++counters->sessions_refused;
      reporter->Report(AddressText(from, h.msg_namelen), datagram_len,
                       "session limit of " + std::to_string(budget->max()) + " reached");
      return nullptr;
    }
    Session fresh;
    fresh.fd = ::socket(settings.server.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage server{};
    const socklen_t server_len = settings.server.ToSockaddr(settings.server.family(), &server);
    if (fresh.fd < 0 ||
        ::connect(fresh.fd, reinterpret_cast<const sockaddr*>(&server), server_len) != 0) {
      const int err = errno;
      if (fresh.fd >= 0) ::close(fresh.fd);
      budget->Closed();
      ++counters->sessions_refused;
      reporter->Report(AddressText(from, h.msg_namelen), datagram_len,
                       "no socket towards the server: " + ErrnoText(err));
      return nullptr;
    }
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
      setsockopt(fresh.fd, SOL_SOCKET, opt, &kSessionBufferBytes, sizeof kSessionBufferBytes);
    }
    std::memcpy(&fresh.relay, from, h.msg_namelen);
    fresh.relay_len = h.msg_namelen;
    fresh.last_active_ns = now;
    ref = sessions.Insert(key, fresh);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = SessionToken(ref);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fresh.fd, &ev);
    ++counters->sessions_opened;
    if (sweep_at < 0) ArmSweep();
    s = sessions.Get(ref);
  }
  // The relay may have been moved to another of this host's addresses
  // (wildcard bind): answers follow the address it sends to now.
  if (packet_info) s->answer_from_len = AnswerFrom(h, &s->answer_from);
  *slot = ref.slot;
  return s;
}

void Forwarder::Loop::ToServer(Session& s, std::span<const uint8_t> payload) {
  // A connected socket: the kernel skips the route lookup on every send.
  while (true) {
    if (::send(s.fd, payload.data(), payload.size(), 0) >= 0) {
      ++counters->forwarded;
      counters->forwarded_bytes += payload.size();
      return;
    }
    if (errno == EINTR) continue;
    // The server refused an earlier datagram (ECONNREFUSED from an ICMP
    // error) or the buffer is full: this payload is lost, the session stays.
    ++counters->send_errors;
    return;
  }
}

// ---- server → relay ----

void Forwarder::Loop::ReadServer(SessionTable::Ref ref) {
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    Session* s = sessions.Get(ref);
    if (s == nullptr) return;  // closed earlier in this round
    if (out_count == kAnswerBatch) FlushToRelays();
    const size_t room = kAnswerBatch - out_count;
    const int n = recvmmsg(s->fd, answer_msgs.data(), static_cast<unsigned>(room), MSG_DONTWAIT,
                           nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // The server's port was closed for an earlier datagram; the next
      // answer may still come.
      if (errno == ECONNREFUSED) continue;
      CloseSession(ref.slot);  // a failing socket ends its session
      return;
    }
    if (n > 0) sessions.Touch(ref.slot, now);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const mmsghdr& m = answer_msgs[i];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++counters->too_large;
        reporter->Report(settings.server.String(), m.msg_len,
                         "answer larger than " + std::to_string(kMaxAnswer) +
                             " bytes, the most a relay unwraps");
        continue;
      }
      const size_t len = encrypter.EncryptFramedTo(
          {answer_in.data() + i * kMaxAnswer, m.msg_len}, NextOut());
      if (len == 0) {
        ++counters->send_errors;  // the cipher library failed
        continue;
      }
      counters->answered_bytes += m.msg_len;
      QueueOut(*s, len, false);
    }
    if (static_cast<size_t>(n) < room) return;
  }
}

uint8_t* Forwarder::Loop::NextOut() {
  if (out_count == kAnswerBatch) FlushToRelays();
  return out_buf.data() + out_count * kAnswerRoom;
}

void Forwarder::Loop::QueueOut(const Session& s, size_t len, bool ack) {
  msghdr& h = out_msgs[out_count].msg_hdr;
  h = msghdr{};
  std::memcpy(&out_addr[out_count], &s.relay, s.relay_len);
  h.msg_name = &out_addr[out_count];
  h.msg_namelen = s.relay_len;
  if (s.answer_from_len != 0) {
    out_control[out_count] = s.answer_from;
    h.msg_control = &out_control[out_count];
    h.msg_controllen = s.answer_from_len;
  }
  out_iov[out_count] = {out_buf.data() + out_count * kAnswerRoom, len};
  h.msg_iov = &out_iov[out_count];
  h.msg_iovlen = 1;
  out_is_ack[out_count] = ack;
  ++out_count;
}

void Forwarder::Loop::QueueOut(const msghdr& relay, size_t len, bool ack) {
  Session from_relay;
  std::memcpy(&from_relay.relay, relay.msg_name, relay.msg_namelen);
  from_relay.relay_len = relay.msg_namelen;
  if (packet_info) from_relay.answer_from_len = AnswerFrom(relay, &from_relay.answer_from);
  QueueOut(from_relay, len, ack);
}

void Forwarder::Loop::FlushToRelays() {
  size_t sent = 0;
  while (sent < out_count) {
    const int r = sendmmsg(listen_fd, out_msgs.data() + sent,
                           static_cast<unsigned>(out_count - sent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      ++counters->send_errors;  // that message is lost; the rest still leave
      ++sent;
      continue;
    }
    for (size_t i = sent; i < sent + static_cast<size_t>(r); ++i) {
      ++(out_is_ack[i] ? counters->acked : counters->answered);
    }
    sent += static_cast<size_t>(r);
  }
  out_count = 0;
}

// ---- idle sessions ----

void Forwarder::Loop::Sweep() {
  for (uint32_t slot = sessions.Oldest(); slot != SessionTable::kNone;
       slot = sessions.Oldest()) {
    if (now - sessions.At(slot)->last_active_ns <= settings.idle_timeout_ns) break;
    CloseSession(slot);
    ++counters->sessions_closed;
  }
  ArmSweep();
}

// Arms the timer for the moment the least recently active session turns
// idle. Activity after arming only makes it fire early: the sweep then
// closes nothing and arms again.
void Forwarder::Loop::ArmSweep() {
  const uint32_t oldest = sessions.Oldest();
  if (oldest == SessionTable::kNone) return;
  const int64_t due = sessions.At(oldest)->last_active_ns + settings.idle_timeout_ns + 1;
  const int64_t wait = std::max<int64_t>(due - net::MonotonicNanos(), 1);
  itimerspec timer{};
  timer.it_value.tv_sec = wait / 1000000000;
  timer.it_value.tv_nsec = wait % 1000000000;
  if (timerfd_settime(sweep_fd, 0, &timer, nullptr) == 0) sweep_at = due;
}

void Forwarder::Loop::CloseSession(uint32_t slot) {
  Session* s = sessions.At(slot);
  if (s == nullptr) return;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s->fd, nullptr);
  ::close(s->fd);
  sessions.Erase(slot);
  budget->Closed();
}

// ---- counters ----

void ForwardCounters::Add(const ForwardCounters& o) {
  received += o.received;
  heartbeats += o.heartbeats;
  replies += o.replies;
  acked += o.acked;
  refused += o.refused;
  forwarded += o.forwarded;
  forwarded_bytes += o.forwarded_bytes;
  answered += o.answered;
  answered_bytes += o.answered_bytes;
  too_large += o.too_large;
  sessions_opened += o.sessions_opened;
  sessions_closed += o.sessions_closed;
  sessions_refused += o.sessions_refused;
  send_errors += o.send_errors;
}

std::string ForwardCounters::Summary() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  return "received " + n(received) + " datagrams (" + n(heartbeats) + " heartbeats, " +
         n(replies) + " reply heartbeats), acked " + n(acked) + ", refused " + n(refused) +
         "; forwarded " + n(forwarded) + " datagrams (" + n(forwarded_bytes) +
         " bytes) to the server, answered " + n(answered) + " (" + n(answered_bytes) +
         " bytes), dropped " + n(too_large) + " answers over " + n(kMaxAnswer) +
         " bytes; sessions opened " + n(sessions_opened) + ", closed idle " + n(sessions_closed) +
         ", refused " + n(sessions_refused) + "; send errors " + n(send_errors);
}

}  // namespace zelvar::peer
