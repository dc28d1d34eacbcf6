// The io_uring backend of the loop's readiness: one ring per loop, a
// one-shot poll per watched descriptor, armed again once the loop has
// handled its report (so readiness stays level triggered, as with epoll:
// a handler that left data behind is called again next round), and the
// timer as the timeout of the wait itself. New and re-armed polls go to
// the kernel with the wait: one io_uring_enter per round. Where the kernel
// has it (6.1), completions are made when the loop asks for them, on its
// own thread, rather than by interrupting it whenever a socket is ready;
// so a busy loop can also sleep until several sockets have completions
// (net/wait_batching.h).
//
// Sockets watched with AddReceive get a multishot recvmsg instead of a
// poll: their datagrams land in the loop's provided-buffer ring and wait
// in the socket's ReceiveQueue, and the socket is reported once per round
// while its queue holds something (in its turn, when more sockets are
// ready than a round reports). A request that ended (out of buffers,
// completion queue overflow, a receive error) is armed again after the
// handler ran and recycled buffers; the socket keeps its datagrams
// meanwhile.
//
// Sends are queued too (QueueSend, QueueSendMessage): the payload is
// copied into a SendPool slot, which the kernel may read until the send
// completes, and the request leaves with the round's wait. A completion
// carries its slot; its outcome is handed to the loop (TakeSent) with the
// token of the watch it was made for. A connected send that meets an error
// about an earlier datagram (net/icmp_errors.h) is made once more, as
// SendConnected does, and then goes behind the sends queued after it.
//
// Every request carries its descriptor's token; a completion for a token
// the loop no longer knows (unwatched, its slot reused under a new
// generation) is dropped by the loop, so it never reaches a freed handler,
// and a stale receive completion hands its buffer straight back.
#include <liburing.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "base/error_text.h"
#include "net/buffer_ring.h"
#include "net/clock.h"
#include "net/icmp_errors.h"
#include "net/multishot_receive.h"
#include "net/packet_info.h"
#include "net/poller.h"
#include "net/receive_queue.h"
#include "net/send_pool.h"
#include "net/wait_batching.h"

namespace zelvar::net {
namespace {

// Submission entries per ring; the ring is submitted early when they run
// out. Completions: one outstanding poll per watched descriptor, one per
// receive buffer and one per send in flight; a larger burst is kept by the
// kernel (IORING_FEAT_NODROP) until there is room.
constexpr unsigned kSubmitEntries = 256;
constexpr unsigned kCompletionEntries = 4096;
// Completions of requests whose outcome nobody needs (poll removals).
constexpr uint64_t kIgnoreToken = 3;
// Completions of sends carry their SendPool slot: kSendTokens + index
// (below 2^32 like the loop's own tokens, above them).
constexpr uint64_t kSendTokens = uint64_t{1} << 16;
// Longest a wait that handed sends over sleeps before their outcomes are
// reported (see Wait).
constexpr int64_t kSendReportNs = 50000000;
// The receive ring: one buffer holds the recvmsg header, the source
// address, the control messages and the payload, so a 4096-byte receive
// size (the relay's default) fits.
constexpr size_t kReceiveBufferBytes = 4096 + 256;
constexpr uint16_t kReceiveGroup = 0;
// Control room of a received datagram: the drop count (SO_RXQ_OVFL), the
// arrival time (SO_TIMESTAMPNS) and the destination (IP_PKTINFO or
// IPV6_PKTINFO), as the relay's sockets ask for them.
constexpr size_t kReceiveControlBytes =
    CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec)) + sizeof(PacketInfo);

// One socket received on with a multishot request.
struct ReceiveWatch {
  ReceiveWatch(int fd, uint64_t watch_token, BufferRing* buffers)
      : token(watch_token), request(fd, buffers, kReceiveControlBytes), queue(buffers) {}
  const uint64_t token;
  MultishotReceive request;
  ReceiveQueue queue;
  bool reported = false;  // among the reports the loop is handling
  bool waiting = false;   // among the reports for coming rounds (Waiting)
  bool ended = false;     // the request is over: arm it again once handled
  bool stopped = false;   // StopReceiving: never armed again
};

// A report for a coming round: a receive watch whose queue holds something
// (or whose request waits to be armed again), or a poll that completed
// when a round had no room left to report it.
struct Waiting {
  uint64_t token;
  bool poll;
};

// The receive watches by token, found on every completion and report. A
// watch's token is a packed slot handle (see Poller::AddReceive): its slot
// half indexes a vector and the whole token confirms the entry, so a
// lookup is one array read instead of a hash-table probe, which at 10,000
// sockets missed the cache on most completions.
class ReceiveWatches {
 public:
  ReceiveWatch* Find(uint64_t token) const {
    const uint64_t index = token & 0xffffffffu;
    if (index >= byIndex_.size()) return nullptr;
    ReceiveWatch* w = byIndex_[index].get();
    return w != nullptr && w->token == token ? w : nullptr;
  }
  // Stores `w`, replacing whatever held its slot.
  void Put(std::unique_ptr<ReceiveWatch> w) {
    const uint64_t index = w->token & 0xffffffffu;
    if (index >= byIndex_.size()) byIndex_.resize(index + 1);
    if (byIndex_[index] == nullptr) ++count_;
    byIndex_[index] = std::move(w);
  }
  void Erase(uint64_t token) {
    const uint64_t index = token & 0xffffffffu;
    if (Find(token) == nullptr) return;
    byIndex_[index].reset();
    --count_;
  }
  void Clear() {
    byIndex_.clear();
    count_ = 0;
  }
  bool empty() const { return count_ == 0; }

 private:
  std::vector<std::unique_ptr<ReceiveWatch>> byIndex_;
  size_t count_ = 0;
};

class UringPoller final : public Poller {
 public:
  UringPoller(unsigned receive_buffers, unsigned send_buffers)
      : receiveBuffers_(receive_buffers), sends_(send_buffers) {}
  ~UringPoller() override {
    receives_.Clear();  // their queues recycle into the buffer ring
    buffers_.reset();   // unregistered while the ring exists
    io_uring_queue_exit(&ring_);
  }

  bool Init(std::string* error) {
    // Completions are made on the loop thread when it asks for them
    // (DEFER_TASKRUN), not by interrupting it each time a socket becomes
    // ready: interrupted for every completion, a loop on a shared CPU with
    // 2,000 sockets spent its whole time in handlers at half epoll's rate
    // of events and the completions queued up behind it. The ring starts
    // disabled so that the loop thread, its only submitter, can claim it
    // (Enable). Older kernels get the plain ring.
    static constexpr unsigned kFlagSets[] = {
        IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG |
            IORING_SETUP_R_DISABLED | IORING_SETUP_SUBMIT_ALL,  // 6.1
        IORING_SETUP_SUBMIT_ALL,                                // 5.18
        0,
    };
    int err = -EINVAL;
    for (unsigned flags : kFlagSets) {
      io_uring_params p{};
      p.flags = flags | IORING_SETUP_CQSIZE;
      p.cq_entries =
          std::max(kCompletionEntries, CompletionEntriesFor(receiveBuffers_) + sends_.capacity());
      err = io_uring_queue_init_params(kSubmitEntries, &ring_, &p);
      if (err != -EINVAL) break;
    }
    if (err < 0) {
      *error = "io_uring_setup: " + ErrnoText(-err);
      return false;
    }
    disabled_ = (ring_.flags & IORING_SETUP_R_DISABLED) != 0;
    // Multishot recvmsg came with 6.0; a ring with 6.1's flags has it.
    mayReceive_ = disabled_;
    return true;
  }

  IoBackend backend() const override { return IoBackend::kUring; }

  bool Add(int fd, uint64_t token) override {
    if (ending_) return true;  // the process ends: no new request
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return false;
    io_uring_prep_poll_add(sqe, fd, POLLIN);
    io_uring_sqe_set_data64(sqe, token);
    return true;  // a refusal arrives as a failed completion
  }

  bool AddReceive(int fd, uint64_t token, size_t receive_size) override {
    if (ending_ || !ReceiveRing()) return Add(fd, token);
    auto w = std::make_unique<ReceiveWatch>(fd, token, buffers_.get());
    // Larger datagrams would be cut shorter than on a readiness watch.
    if (receive_size > w->request.PayloadRoom()) return Add(fd, token);
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return false;
    w->request.Arm(sqe, token);
    receives_.Put(std::move(w));
    touchedUnused_ = false;
    return true;
  }

  void PrepareReceive() override {
    // Touched only when made here: no receive has drawn on it yet.
    if (ending_ || buffers_ != nullptr || !ReceiveRing()) return;
    buffers_->Touch();
    touchedUnused_ = true;
  }

  void ReleaseUnusedReceive() override {
    if (!touchedUnused_) return;
    touchedUnused_ = false;
    buffers_->Release();
  }

  ReceiveQueue* Received(uint64_t token) override {
    ReceiveWatch* w = receives_.Find(token);
    return w == nullptr ? nullptr : &w->queue;
  }

  void Remove(int fd, uint64_t token) override {
    (void)fd;
    // Sends queued for the socket still leave: the client sent them while
    // it was watched, and a direct send would have been made at once. They
    // go to the kernel now, while the descriptor still names the socket
    // (the caller closes it next; an issued request keeps the socket
    // itself open until it completes). Their outcome is nobody's: they
    // are neither reported nor made again.
    sends_.Orphan(token);
    const bool receiving = receives_.Find(token) != nullptr;
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) {
      Submit();
      // Its completions still find no handler, and hand their buffers back.
      receives_.Erase(token);
      return;
    }
    if (receiving) {
      io_uring_prep_cancel64(sqe, token, 0);
    } else {
      io_uring_prep_poll_remove(sqe, token);
    }
    // At once: the pending poll holds the socket open, and the caller may
    // bind its address again as soon as it has closed the descriptor.
    // Completions deferred to this thread run too, so the removed poll
    // lets go of the socket now, not at the next wait.
    SubmitNow(sqe);
    // After the submission: the kernel has read the request's header. What
    // was queued goes back to the ring.
    receives_.Erase(token);
  }

  bool StopReceiving(int fd, uint64_t token) override {
    (void)fd;
    ReceiveWatch* w = receives_.Find(token);
    if (w != nullptr && w->stopped) return true;
    // A request not armed now (it ended, out of buffers) has nothing to end.
    if (w != nullptr && w->ended) {
      w->stopped = true;
      return true;
    }
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return false;
    if (w != nullptr) {
      w->stopped = true;
      io_uring_prep_cancel64(sqe, token, 0);
    } else {
      io_uring_prep_poll_remove(sqe, token);
    }
    SubmitNow(sqe);
    return true;
  }

  bool ReceiveEnded(uint64_t token) override {
    ReceiveWatch* w = receives_.Find(token);
    return w == nullptr || w->ended;
  }

  void Handled(int fd, uint64_t token) override {
    ReceiveWatch* found = receives_.Find(token);
    if (found == nullptr) {
      Add(fd, token);
      return;
    }
    ReceiveWatch& w = *found;
    w.reported = false;
    if (w.ended && !ending_ && !w.stopped) {
      io_uring_sqe* sqe = Sqe();
      if (sqe != nullptr) {
        w.request.Arm(sqe, token);
        w.ended = false;
      }
    }
    // Level triggered: what the handler left is reported in its turn (and
    // a request not yet armed again is tried again then).
    if (!w.queue.empty() || (w.ended && !ending_ && !w.stopped)) Defer(&w);
  }

  void EndRequests() override {
    // Every request holds its socket open, and a ring left to the end of
    // the process is torn down by the kernel afterwards, some milliseconds
    // later: until then the ports stay bound. Cancelled here, the requests
    // end in this call (their completions are made on this thread), so
    // each socket closes with its descriptor when the process ends.
    ending_ = true;
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return;
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
    SubmitNow(sqe);
    io_uring_get_events(&ring_);
  }

  void ArmTimer(int64_t due_ns) override { timerDue_ = due_ns; }

  bool QueueSend(int fd, uint64_t token, const void* data, size_t len) override {
    return Queue(sends_.Copy(data, len), fd, token, /*connected=*/true);
  }

  bool QueueSendMessage(int fd, uint64_t token, const msghdr& msg) override {
    return Queue(sends_.Copy(msg), fd, token, /*connected=*/false);
  }

  void Submit() override {
    if (io_uring_sq_ready(&ring_) == 0) return;
    Enable();
    io_uring_submit(&ring_);
    sendsToSubmit_ = 0;
  }

  void TakeSent(SentSink* sink) override {
    if (sent_.empty()) return;
    // The sink may queue sends of its own: they complete into a new list.
    std::vector<uint32_t> done;
    done.swap(sent_);
    for (uint32_t index : done) {
      SendPool::Slot* slot = sends_.At(index);
      sink->Sent(slot->token, slot->msg, slot->result);
      sends_.Give(slot);
    }
    done.clear();
    if (sent_.empty()) sent_.swap(done);  // keeps the allocation
  }

  int Wait(bool block, uint64_t* tokens, int max) override {
    Enable();
    int n = 0;
    // What earlier rounds left comes first, oldest first: the queues the
    // handlers left something in, and what a full round had no room for.
    // The loop does not sleep while they wait.
    while (waitingHead_ < waiting_.size() && n < max) {
      const Waiting r = waiting_[waitingHead_++];
      if (!r.poll) {
        ReceiveWatch* w = receives_.Find(r.token);
        if (w == nullptr) continue;  // unwatched since
        w->waiting = false;
        if (w->reported) continue;
        w->reported = true;
      }
      tokens[n++] = r.token;
    }
    // The taken ones are dropped once they are half the list: moving the
    // rest then costs no more than taking them did, however long it is.
    if (waitingHead_ == waiting_.size() || waitingHead_ > waiting_.size() / 2) {
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(waitingHead_));
      waitingHead_ = 0;
    }
    // Completed sends are reported without waiting (no system call).
    if (n > 0 || !sent_.empty()) block = false;
    int r = 0;
    bool slept = false;
    if (block && io_uring_cq_ready(&ring_) == 0) {
      // Sends handed over with this wait complete during it, before it
      // sleeps (MSG_DONTWAIT: a full socket buffer fails the send at once,
      // as on epoll, where the kernel would otherwise hold it back and
      // make it later), and are no event: the wait is for one completion
      // more than they make. Their outcomes are reported when it ends, so a
      // loop that has nothing more to do wakes after kSendReportNs to count
      // them. A shorter bound costs: with 1 ms, setting and cancelling the
      // timer took some 12 µs of each round trip with one client on a
      // virtual machine. A busy loop may hold out for a batch
      // (net/wait_batching.h).
      slept = true;
      const int64_t now = MonotonicNanos();
      const bool hold = batching_.Hold(now);
      const unsigned want = (hold ? batching_.limit().batch : 1) + sendsToSubmit_;
      int64_t left = timerDue_ < 0 ? -1 : std::max<int64_t>(timerDue_ - now, 0);
      if (sendsToSubmit_ > 0 && (left < 0 || left > kSendReportNs)) left = kSendReportNs;
      if (hold && (left < 0 || left > batching_.limit().ns)) left = batching_.limit().ns;
      io_uring_cqe* cqe = nullptr;
      if (left < 0) {
        r = io_uring_submit_and_wait(&ring_, want);
      } else if (left > 0) {
        __kernel_timespec ts{};
        ts.tv_sec = left / 1000000000;
        ts.tv_nsec = left % 1000000000;
        r = io_uring_submit_and_wait_timeout(&ring_, &cqe, want, &ts, nullptr);
      } else {
        r = io_uring_submit_and_get_events(&ring_);
      }
      sendsToSubmit_ = 0;
    } else if (io_uring_sq_ready(&ring_) > 0) {
      r = io_uring_submit_and_get_events(&ring_);
      sendsToSubmit_ = 0;
    } else if (IO_URING_READ_ONCE(*ring_.sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) {
      // Completions wait to be made on this thread, or kept completions to
      // be moved into the ring.
      r = io_uring_get_events(&ring_);
    }
    // ETIME: the timer's time came. EBUSY, EAGAIN: the completion ring is
    // full or the kernel is short of memory; reaping makes room.
    if (r < 0 && r != -ETIME && r != -EBUSY && r != -EAGAIN) {
      errno = -r;
      return -1;
    }
    // Every completion is taken, however many: one a full round has no
    // room to report waits for a coming round, behind those before it, and
    // the completions after it (sends, other sockets, the loop's wake-up)
    // are not held up.
    unsigned seen = 0;
    unsigned sendsSeen = 0;
    unsigned head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      const uint64_t token = io_uring_cqe_get_data64(cqe);
      if (token == kIgnoreToken) continue;
      if (token >= kSendTokens && token - kSendTokens < sends_.size()) {
        ++sendsSeen;
        Completed(static_cast<uint32_t>(token - kSendTokens), cqe->res);
        continue;
      }
      if (ReceiveWatch* found = receives_.Find(token)) {
        ReceiveWatch& w = *found;
        Take(&w, *cqe);
        if (w.reported || w.waiting) continue;
        if (n == max) {
          Defer(&w);
        } else {
          w.reported = true;
          tokens[n++] = token;
        }
        continue;
      }
      if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
        // A datagram for a socket no longer watched: its buffer goes back.
        if (buffers_ != nullptr) {
          buffers_->Recycle(static_cast<uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT));
        }
        continue;
      }
      // A failed poll (its descriptor refused it, or it was removed) is not
      // armed again: like a refused epoll_ctl, the descriptor stays silent.
      if (cqe->res < 0) continue;
      if (n == max) {
        waiting_.push_back({token, /*poll=*/true});
      } else {
        tokens[n++] = token;
      }
    }
    io_uring_cq_advance(&ring_, seen);
    const unsigned arrived = seen - sendsSeen;  // receives and ready descriptors
    batching_.Reaped(arrived);
    if (slept) batching_.Slept(arrived);
    RetrySends();
    if (timerDue_ >= 0 && n < max && MonotonicNanos() >= timerDue_) {
      timerDue_ = -1;
      tokens[n++] = kTimerToken;
    }
    return n;
  }

 private:
  // The buffer ring receives draw on, set up on first use (on the loop
  // thread, which owns the ring by then); false where the kernel has no
  // multishot receive or refused the ring.
  bool ReceiveRing() {
    if (!mayReceive_) return false;
    if (buffers_ != nullptr) return true;
    Enable();
    std::string error;
    buffers_ = BufferRing::Create(&ring_, kReceiveGroup, receiveBuffers_, kReceiveBufferBytes,
                                  &error);
    mayReceive_ = buffers_ != nullptr;
    return mayReceive_;
  }

  // Reports `w` in a coming round, in its turn.
  void Defer(ReceiveWatch* w) {
    if (w->waiting) return;
    w->waiting = true;
    waiting_.push_back({w->token, /*poll=*/false});
  }

  // One completion of `w`'s request into its queue.
  void Take(ReceiveWatch* w, const io_uring_cqe& cqe) {
    ReceivedDatagram d;
    const MultishotReceive::Result r = w->request.Read(cqe, &d);
    if (r.datagram) {
      ReceiveQueue::Datagram q;
      q.data = d.data;
      q.truncated = d.truncated;
      q.from = {reinterpret_cast<const uint8_t*>(d.from), d.fromLen};
      q.control = d.controlBytes;
      w->queue.Push(r.buffer, q);
    }
    if (!r.ended) return;
    w->ended = true;
    // Out of buffers is no failure of the socket: its datagrams wait.
    if (r.error != 0 && r.error != ENOBUFS && r.error != ECANCELED) w->queue.PushError(r.error);
  }

  // Queues the send in `slot` (null: no room, nothing queued).
  bool Queue(SendPool::Slot* slot, int fd, uint64_t token, bool connected) {
    if (slot == nullptr) return false;
    slot->fd = fd;
    slot->token = token;
    slot->connected = connected;
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) {
      sends_.Give(slot);
      return false;
    }
    Prepare(slot, sqe);
    return true;
  }

  void Prepare(SendPool::Slot* slot, io_uring_sqe* sqe) {
    if (slot->connected) {
      io_uring_prep_send(sqe, slot->fd, slot->iov[0].iov_base, slot->iov[0].iov_len,
                         MSG_DONTWAIT);
    } else {
      io_uring_prep_sendmsg(sqe, slot->fd, &slot->msg, MSG_DONTWAIT);
    }
    io_uring_sqe_set_data64(sqe, kSendTokens + sends_.IndexOf(slot));
    ++sendsToSubmit_;
  }

  // A send's completion: its outcome waits for TakeSent, unless it is made
  // again. A connected socket reports an ICMP error about an earlier
  // datagram on the next send, which the kernel then drops: that send is
  // made once more, so the error does not cost this datagram.
  void Completed(uint32_t index, int res) {
    SendPool::Slot* slot = sends_.At(index);
    if (res < 0 && slot->connected && !slot->retried && slot->token != 0 && IsIcmpError(-res)) {
      slot->retried = true;
      retry_.push_back(index);
      return;
    }
    slot->result = res;
    sent_.push_back(index);
  }

  // Sends to make again go to the kernel with the next wait; without a
  // submission entry, at once.
  void RetrySends() {
    for (uint32_t index : retry_) {
      SendPool::Slot* slot = sends_.At(index);
      if (io_uring_sqe* sqe = Sqe()) {
        Prepare(slot, sqe);
        continue;
      }
      ssize_t r;
      do {
        r = ::send(slot->fd, slot->iov[0].iov_base, slot->iov[0].iov_len, 0);
      } while (r < 0 && errno == EINTR);
      slot->result = r < 0 ? -errno : r;
      sent_.push_back(index);
    }
    retry_.clear();
  }

  // A free submission entry; submits the queued ones when none is left.
  // Null when the kernel takes none of them (out of memory): the caller
  // gives up rather than spin.
  // Hands `sqe`, a request whose completion nobody handles, to the kernel
  // with everything queued before it, and runs the completions deferred to
  // this thread, so that it takes effect in this call.
  void SubmitNow(io_uring_sqe* sqe) {
    io_uring_sqe_set_data64(sqe, kIgnoreToken);
    Enable();
    io_uring_submit_and_get_events(&ring_);
    sendsToSubmit_ = 0;
  }

  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    for (int tries = 0; sqe == nullptr && tries < 3; ++tries) {
      Enable();
      io_uring_submit(&ring_);
      sendsToSubmit_ = 0;
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  // Makes the calling thread (the loop's) the ring's only submitter, once,
  // before its first submission.
  void Enable() {
    if (!disabled_) return;
    disabled_ = false;
    io_uring_enable_rings(&ring_);
  }

  io_uring ring_{};
  bool disabled_ = false;
  bool ending_ = false;  // EndRequests ran: nothing is armed any more
  int64_t timerDue_ = -1;
  WaitBatching batching_{ProcessHoldLimit()};
  const unsigned receiveBuffers_;
  bool mayReceive_ = false;
  std::unique_ptr<BufferRing> buffers_;
  // PrepareReceive touched the buffers and no receive has been armed since.
  bool touchedUnused_ = false;
  ReceiveWatches receives_;
  std::vector<Waiting> waiting_;  // reports for coming rounds, oldest first
  size_t waitingHead_ = 0;        // waiting_ before it were reported
  SendPool sends_;
  unsigned sendsToSubmit_ = 0;   // send requests queued and not yet submitted
  std::vector<uint32_t> sent_;   // completed sends, oldest first, for TakeSent
  std::vector<uint32_t> retry_;  // sends to make once more
};

}  // namespace

std::unique_ptr<Poller> NewUringPoller(std::string* error, unsigned receive_buffers,
                                       unsigned send_buffers) {
  auto poller = std::make_unique<UringPoller>(receive_buffers, send_buffers);
  if (!poller->Init(error)) return nullptr;
  return poller;
}

}  // namespace zelvar::net
