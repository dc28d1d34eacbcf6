#include "peer/forwarder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "net/clock.h"
#include "net/event_loop.h"
#include "net/icmp_errors.h"
#include "net/packet_info.h"
#include "net/sockets.h"
#include "peer/peer_socket.h"
#include "peer/session_table.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {
namespace {

// Watch arguments: below 2^32 the forwarder's own descriptors; a session's
// is its packed table reference.
constexpr uint64_t kListenerArg = 0;
constexpr uint64_t kStopArg = 1;

// Batches taken from one socket before the others get a turn.
constexpr int kMaxRoundsPerEvent = 8;
// Datagrams of relays read at once, each into a buffer of the largest size.
constexpr size_t kRelayBatch = 32;
// Answers read and wrapped before they leave together.
constexpr size_t kAnswerBatch = 64;
// The largest answer a relay unwraps; longer ones would reach the client
// as an empty datagram, so they are dropped here and counted.
constexpr size_t kMaxAnswer = tarsk_encrypt::kMaxRealLen;
static_assert(kMaxAnswer == 2048, "the too_large piece of the summary line names this bound");
constexpr size_t kAnswerRoom = tarsk_encrypt::Encrypter::MaxWrappedSize(kMaxAnswer);
// Kernel buffers of a session socket: a burst of answers to one client
// waits there until the loop comes round.
constexpr int kSessionBufferBytes = 1 << 20;

// Counts the wrapped answers and ACKs of one flush by kind as they leave.
class Departures final : public net::SendReport {
 public:
  Departures(const std::vector<bool>& is_ack, ForwardCounters* counters)
      : is_ack_(is_ack), counters_(counters) {}
  void Sent(size_t first, size_t count) override {
    for (size_t i = first; i < first + count; ++i) {
      ++(is_ack_[i] ? counters_->acked : counters_->answered);
    }
  }
  // That message is lost; the rest still leave.
  void Failed(size_t, int) override { ++counters_->send_errors; }

 private:
  const std::vector<bool>& is_ack_;
  ForwardCounters* counters_;
};

}  // namespace

// The forwarder's state and handlers. Built by the forwarder's owner; from
// Start until the stop descriptor has been seen, touched by the loop's
// thread only.
class Forwarder::Serving final : public net::EventLoop::Handler {
 public:
  Serving(int listen, int stop, bool pktinfo, const Responder& r, const tarsk_encrypt::Encrypter& e,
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
    server_len = settings.server.ToSockaddr(settings.server.family(), &server);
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

  // Serving ends with its sessions closed; this closes any left over
  // (none once Run has returned).
  ~Serving() override {
    sessions.ForEach([this](uint32_t, Session& s) {
      ::close(s.fd);
      budget->Closed();
    });
  }

  // Loop thread: watches the listening socket and the stop descriptor and
  // sends the answers of every round at its end. `*stopped` is set once the
  // stop descriptor was seen and the loop holds nothing of this forwarder.
  Status Start(net::EventLoop* loop, std::promise<void>* stopped);

  void OnReadable(uint64_t arg) override;

 private:
  void Stop();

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
  // At the bound: closes a session for the newcomer from `relay`; false
  // when this forwarder has none.
  bool MakeRoom(const std::string& relay);

  const int listen_fd, stop_fd;
  const bool packet_info;
  const Responder& responder;
  const tarsk_encrypt::Encrypter& encrypter;
  const ForwardSettings settings;
  SessionBudget* const budget;
  RefusalReporter* const reporter;
  ForwardCounters* const counters;
  sockaddr_storage server{};  // where session sockets connect to
  socklen_t server_len = 0;

  net::EventLoop* loop = nullptr;
  std::promise<void>* stopped = nullptr;
  net::EventLoop::Token listen_watch = 0;
  net::EventLoop::Token stop_watch = 0;
  net::TimerQueue::Id sweep_timer;  // armed while there are sessions
  int64_t now = 0;  // monotonic, taken when a handler starts
  SessionTable sessions;
  std::string reason;

  // Datagrams of relays; the receive headers keep their buffers and
  // address slots, so before each read only what the kernel rewrites is set.
  std::vector<uint8_t> relay_buf;
  std::vector<mmsghdr> relay_msgs;
  std::vector<iovec> relay_iov;
  std::vector<sockaddr_storage> relay_from;
  std::vector<net::PacketInfo> relay_control;

  // Answers of the server, read from a session's connected socket.
  std::vector<uint8_t> answer_in;
  std::vector<mmsghdr> answer_msgs;
  std::vector<iovec> answer_iov;

  // Wrapped answers and ACKs waiting to leave the listening socket.
  std::vector<uint8_t> out_buf;
  std::vector<mmsghdr> out_msgs;
  std::vector<iovec> out_iov;
  std::vector<sockaddr_storage> out_addr;
  std::vector<net::PacketInfo> out_control;
  std::vector<bool> out_is_ack;
  size_t out_count = 0;
};

Forwarder::Forwarder(int listen_fd, int stop_fd, bool packet_info, const Responder& responder,
                     const tarsk_encrypt::Encrypter& encrypter, const ForwardSettings& settings,
                     SessionBudget* budget, RefusalReporter* reporter)
    : serving_(std::make_unique<Serving>(listen_fd, stop_fd, packet_info, responder, encrypter,
                                         settings, budget, reporter, &counters_)) {}

Forwarder::~Forwarder() = default;

Status Forwarder::Run() {
  // Declared before the loop, so that they outlive its thread.
  std::promise<void> stopped;
  std::future<void> stop_seen = stopped.get_future();
  Status started;
  // The server usually runs beside the peer: polling would take its CPU.
  net::EventLoop loop(net::EventLoop::Polling::kNever);
  loop.RunAndWait([&] { started = serving_->Start(&loop, &stopped); });
  if (started.ok()) stop_seen.wait();
  return started;
  // Leaving joins the loop's thread: the counters are this thread's again.
}

Status Forwarder::Serving::Start(net::EventLoop* on, std::promise<void>* done) {
  loop = on;
  loop->AssertInLoopThread();
  listen_watch = loop->Watch(listen_fd, this, kListenerArg);
  if (listen_watch == 0) return Status::Error("epoll_ctl: " + ErrnoText(errno));
  stop_watch = loop->Watch(stop_fd, this, kStopArg);
  if (stop_watch == 0) {
    const int err = errno;
    loop->Unwatch(listen_fd, listen_watch);
    return Status::Error("epoll_ctl: " + ErrnoText(err));
  }
  stopped = done;
  loop->SetRoundEnd([this] { FlushToRelays(); });
  return Status::Ok();
}

void Forwarder::Serving::OnReadable(uint64_t arg) {
  loop->AssertInLoopThread();
  now = net::MonotonicNanos();
  if (SessionTable::Ref::IsPacked(arg)) {
    ReadServer(SessionTable::Ref::Unpack(arg));
  } else if (arg == kListenerArg) {
    FlushToRelays();  // answers do not wait behind a batch of requests
    ReadRelays();
  } else if (arg == kStopArg) {
    Stop();
  }
}

// Ends serving: the answers gathered so far leave, the sessions close and
// the loop lets go of every descriptor, timer and hook of this forwarder.
void Forwarder::Serving::Stop() {
  FlushToRelays();
  for (uint32_t slot = sessions.Oldest(); slot != SessionTable::kNone;
       slot = sessions.Oldest()) {
    CloseSession(slot);
  }
  if (sweep_timer) loop->CancelTimer(sweep_timer);
  sweep_timer = {};
  loop->Unwatch(listen_fd, listen_watch);
  loop->Unwatch(stop_fd, stop_watch);
  loop->SetRoundEnd(nullptr);
  loop = nullptr;
  std::exchange(stopped, nullptr)->set_value();
}

// ---- relay → server ----

void Forwarder::Serving::ReadRelays() {
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    for (size_t i = 0; i < kRelayBatch; ++i) {
      msghdr& h = relay_msgs[i].msg_hdr;
      h.msg_namelen = sizeof(sockaddr_storage);
      if (packet_info) {
        h.msg_control = &relay_control[i];
        h.msg_controllen = sizeof(net::PacketInfo);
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

void Forwarder::Serving::FromRelay(const msghdr& h, std::span<uint8_t> datagram) {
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

Session* Forwarder::Serving::SessionFor(const msghdr& h, size_t datagram_len, uint32_t* slot) {
  const auto* from = static_cast<const sockaddr*>(h.msg_name);
  const RelayKey key = RelayKey::Of(net::UdpAddress::FromSockaddr(from, h.msg_namelen));
  SessionTable::Ref ref;
  Session* s = sessions.Find(key, &ref);
  if (s == nullptr) {
    if (!budget->TryOpen() &&
        !(MakeRoom(AddressText(from, h.msg_namelen)) && budget->TryOpen())) {
      ++counters->sessions_refused;
      reporter->Report(AddressText(from, h.msg_namelen), datagram_len,
                       "session limit of " + std::to_string(budget->max()) + " reached");
      return nullptr;
    }
    Session fresh;
    fresh.fd = net::OpenUdp(settings.server.family());
    if (fresh.fd < 0 || net::ConnectTo(fresh.fd, server, server_len) != 0) {
      const int err = errno;
      if (fresh.fd >= 0) ::close(fresh.fd);
      budget->Closed();
      ++counters->sessions_refused;
      reporter->Report(AddressText(from, h.msg_namelen), datagram_len,
                       "no socket towards the server: " + ErrnoText(err));
      return nullptr;
    }
    net::SetBuffers(fresh.fd, kSessionBufferBytes);
    std::memcpy(&fresh.relay, from, h.msg_namelen);
    fresh.relay_len = h.msg_namelen;
    fresh.last_active_ns = now;
    ref = sessions.Insert(key, fresh);
    s = sessions.Get(ref);
    // A socket the loop cannot watch (no memory for it) passes requests on
    // and never reports answers; its session idles out.
    s->watch = loop->Watch(s->fd, this, ref.Pack());
    ++counters->sessions_opened;
    if (!sweep_timer) ArmSweep();
  }
  // The relay may have been moved to another of this host's addresses
  // (wildcard bind): answers follow the address it sends to now.
  if (packet_info) s->answer_from_len = net::AnswerFrom(h, &s->answer_from);
  *slot = ref.slot;
  return s;
}

void Forwarder::Serving::ToServer(Session& s, std::span<const uint8_t> payload) {
  // A connected socket: the kernel skips the route lookup on every send. An
  // ICMP error about an earlier datagram is retried past; a full buffer
  // loses this payload. The session stays either way.
  if (net::SendConnected(s.fd, payload.data(), payload.size()) >= 0) {
    ++counters->forwarded;
    counters->forwarded_bytes += payload.size();
    return;
  }
  ++counters->send_errors;
}

// ---- server → relay ----

void Forwarder::Serving::ReadServer(SessionTable::Ref ref) {
  for (int round = 0; round < kMaxRoundsPerEvent; ++round) {
    Session* s = sessions.Get(ref);
    if (s == nullptr) return;  // closed earlier in this round
    if (out_count == kAnswerBatch) FlushToRelays();
    const size_t room = kAnswerBatch - out_count;
    const int n = recvmmsg(s->fd, answer_msgs.data(), static_cast<unsigned>(room), MSG_DONTWAIT,
                           nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // An ICMP error about an earlier datagram (the server's port was
      // closed, a firewall rejected it); the next answer may still come.
      if (net::IsIcmpError(errno)) continue;
      CloseSession(ref.slot);  // a failing socket ends its session
      return;
    }
    if (n > 0) {
      sessions.Touch(ref.slot, now);
      sessions.MarkAnswered(ref.slot);
    }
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

uint8_t* Forwarder::Serving::NextOut() {
  if (out_count == kAnswerBatch) FlushToRelays();
  return out_buf.data() + out_count * kAnswerRoom;
}

void Forwarder::Serving::QueueOut(const Session& s, size_t len, bool ack) {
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

void Forwarder::Serving::QueueOut(const msghdr& relay, size_t len, bool ack) {
  Session from_relay;
  std::memcpy(&from_relay.relay, relay.msg_name, relay.msg_namelen);
  from_relay.relay_len = relay.msg_namelen;
  if (packet_info) from_relay.answer_from_len = net::AnswerFrom(relay, &from_relay.answer_from);
  QueueOut(from_relay, len, ack);
}

void Forwarder::Serving::FlushToRelays() {
  Departures report(out_is_ack, counters);
  net::SendAll(listen_fd, out_msgs.data(), out_count, &report);
  out_count = 0;
}

// ---- idle sessions ----

void Forwarder::Serving::Sweep() {
  loop->AssertInLoopThread();
  sweep_timer = {};  // it fired
  now = net::MonotonicNanos();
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
void Forwarder::Serving::ArmSweep() {
  const uint32_t oldest = sessions.Oldest();
  if (oldest == SessionTable::kNone) return;
  const int64_t due = sessions.At(oldest)->last_active_ns + settings.idle_timeout_ns + 1;
  const int64_t wait = std::max<int64_t>(due - net::MonotonicNanos(), 1);
  sweep_timer = loop->AddTimer(wait, 0, [this] { Sweep(); });
}

// Sessions the server never answered go first, oldest first: a datagram
// replayed from many source ports opens such sessions, and they must not
// keep a real relay out. Then the least recently active one.
bool Forwarder::Serving::MakeRoom(const std::string& relay) {
  uint32_t slot = sessions.OldestUnanswered();
  const char* why = "never answered";
  if (slot == SessionTable::kNone) {
    slot = sessions.Oldest();
    why = "least recently active";
  }
  const Session* s = sessions.At(slot);
  if (s == nullptr) return false;
  reporter->Evicted(AddressText(reinterpret_cast<const sockaddr*>(&s->relay), s->relay_len), why,
                    relay);
  ++counters->sessions_evicted;
  CloseSession(slot);
  return true;
}

void Forwarder::Serving::CloseSession(uint32_t slot) {
  Session* s = sessions.At(slot);
  if (s == nullptr) return;
  loop->Unwatch(s->fd, s->watch);
  ::close(s->fd);
  sessions.Erase(slot);
  budget->Closed();
}

// ---- counters ----

void ForwardCounters::Add(const ForwardCounters& other) {
  ZELVAR_FORWARD_COUNTERS(ZELVAR_PEER_COUNTER_ADD)
}

std::string ForwardCounters::Summary() const {
  std::string line;
  ZELVAR_FORWARD_COUNTERS(ZELVAR_PEER_COUNTER_PIECE)
  return line;
}

}  // namespace zelvar::peer
