#include "peer/peer_worker.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "net/packet_info.h"
#include "net/sockets.h"
#include "peer/peer_socket.h"

namespace zelvar::peer {
namespace {

constexpr size_t kBatch = 32;
// Batches read before looking at the stop descriptor again.
constexpr int kRoundsPerWake = 64;

// Counts the answers of one batch by kind as they leave.
class Answers final : public net::SendReport {
 public:
  // Borrows both pointers; kinds must have one entry per queued message, in the same order.
  Answers(const Outcome* kinds, PeerCounters* counters) : kinds_(kinds), counters_(counters) {}
  // An answer is counted here, once it was sent, and not when it was queued.
  void Sent(size_t first, size_t count) override {
    for (size_t j = first; j < first + count; ++j) {
      ++(kinds_[j] == Outcome::kAck ? counters_->acked : counters_->answered);
    }
  }
  void Failed(size_t, int) override { ++counters_->send_errors; }

 private:
  const Outcome* kinds_;
  PeerCounters* counters_;
};

}  // namespace

// The macro list generates both the sums and the summary, so a counter added there appears in
// both.
void PeerCounters::Add(const PeerCounters& other) { ZELVAR_PEER_COUNTERS(ZELVAR_PEER_COUNTER_ADD) }

std::string PeerCounters::Summary() const {
  std::string line;
  ZELVAR_PEER_COUNTERS(ZELVAR_PEER_COUNTER_PIECE)
  return line;
}

void RefusalReporter::Report(const std::string& from, size_t len, const std::string& reason) {
  if (quiet_) return;
  Write(&reported_,
        "zelvar-peer: refused " + std::to_string(len) + " bytes from " + from + ": " + reason,
        "refusals");
}

void RefusalReporter::Evicted(const std::string& evicted, const char* why,
                              const std::string& newcomer) {
  if (quiet_) return;
  Write(&evictions_reported_,
        "zelvar-peer: evicted the session of " + evicted + " (" + why + ") for " + newcomer,
        "evictions");
}

void RefusalReporter::Write(std::atomic<int>* reported, std::string line, const char* further) {
  const int n = reported->fetch_add(1, std::memory_order_relaxed);
  if (n >= kMaxReports) return;
  line += '\n';
  if (n + 1 == kMaxReports) {
    line += "zelvar-peer: further ";
    line += further;
    line += " are only counted\n";
  }
  // One write per report keeps lines of different threads apart.
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

Status ServeSocket(int fd, int stop_fd, bool packet_info, const Responder& responder,
                   RefusalReporter* reporter, PeerCounters* counters) {
  const size_t answer_capacity = Responder::AnswerCapacity(kMaxDatagram);
  std::vector<uint8_t> in(kBatch * kMaxDatagram);
  std::vector<uint8_t> out(kBatch * answer_capacity);
  std::vector<sockaddr_storage> from(kBatch);
  std::vector<iovec> rx_iov(kBatch), tx_iov(kBatch);
  std::vector<mmsghdr> rx(kBatch), tx(kBatch);
  std::vector<Outcome> tx_kind(kBatch);
  std::vector<net::PacketInfo> rx_control(packet_info ? kBatch : 0), tx_control(rx_control.size());
  for (size_t i = 0; i < kBatch; ++i) {
    rx_iov[i] = {in.data() + i * kMaxDatagram, kMaxDatagram};
    rx[i].msg_hdr.msg_iov = &rx_iov[i];
    rx[i].msg_hdr.msg_iovlen = 1;
    rx[i].msg_hdr.msg_name = &from[i];
  }
  std::string reason;

  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Status::Error(std::string("poll: ") + strerror(errno));
    }
    if (fds[1].revents != 0) return Status::Ok();
    if (fds[0].revents == 0) continue;

    for (int round = 0; round < kRoundsPerWake; ++round) {
      for (size_t i = 0; i < kBatch; ++i) {
        rx[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        rx[i].msg_hdr.msg_flags = 0;
        if (packet_info) {
          rx[i].msg_hdr.msg_control = &rx_control[i];
          rx[i].msg_hdr.msg_controllen = sizeof(net::PacketInfo);
        }
      }
      const int n = recvmmsg(fd, rx.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN: drained. Anything else (a pending socket error) is not
        // the datagrams' fault; go back to waiting.
        break;
      }
      size_t pending = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        ++counters->received;
        const msghdr& h = rx[i].msg_hdr;
        std::span<uint8_t> datagram(in.data() + i * kMaxDatagram, rx[i].msg_len);
        Outcome outcome;
        size_t answer_len = 0;
        uint8_t* answer = out.data() + i * answer_capacity;
        if ((h.msg_flags & MSG_TRUNC) != 0) {
          reason = "datagram larger than " + std::to_string(kMaxDatagram) + " bytes";
          outcome = Outcome::kRefused;
        } else {
          outcome = responder.Handle(datagram, answer, &answer_len, &reason);
        }
        switch (outcome) {
          case Outcome::kRefused:
            ++counters->refused;
            reporter->Report(AddressText(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen),
                             datagram.size(), reason);
            continue;
          case Outcome::kHeartbeat:
            ++counters->heartbeats;
            continue;
          case Outcome::kReply:
            ++counters->replies;
            continue;
          case Outcome::kAck:
            ++counters->heartbeats;
            break;
          case Outcome::kEcho:
          case Outcome::kPayload:  // Handle echoes every payload
            break;
        }
        if (answer_len == 0) {  // the cipher library failed
          ++counters->send_errors;
          continue;
        }
        tx_iov[pending] = {answer, answer_len};
        tx[pending].msg_hdr = msghdr{};
        tx[pending].msg_hdr.msg_name = h.msg_name;
        tx[pending].msg_hdr.msg_namelen = h.msg_namelen;
        tx[pending].msg_hdr.msg_iov = &tx_iov[pending];
        tx[pending].msg_hdr.msg_iovlen = 1;
        if (packet_info) {
          if (size_t len = net::AnswerFrom(h, &tx_control[pending]); len != 0) {
            tx[pending].msg_hdr.msg_control = &tx_control[pending];
            tx[pending].msg_hdr.msg_controllen = len;
          }
        }
        tx_kind[pending] = outcome;
        ++pending;
      }

      Answers report(tx_kind.data(), counters);
      net::SendAll(fd, tx.data(), pending, &report);
      if (static_cast<size_t>(n) < kBatch) break;
    }
  }
}

}  // namespace zelvar::peer
