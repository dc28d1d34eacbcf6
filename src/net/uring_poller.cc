// The io_uring backend of the loop's readiness: one ring per loop, a
// one-shot poll per watched descriptor, armed again once the loop has
// handled its report (so readiness stays level triggered, as with epoll:
// a handler that left data behind is called again next round), and the
// timer as the timeout of the wait itself. New and re-armed polls go to
// the kernel with the wait: one io_uring_enter per round. Where the kernel
// has it (6.1), completions are made when the loop asks for them, on its
// own thread, rather than by interrupting it whenever a socket is ready.
//
// Every request carries its descriptor's token; a completion for a token
// the loop no longer knows (unwatched, its slot reused under a new
// generation) is dropped by the loop, so it never reaches a freed handler.
#include <liburing.h>
#include <poll.h>

#include <cerrno>
#include <ctime>

#include "base/error_text.h"
#include "net/clock.h"
#include "net/poller.h"

namespace zelvar::net {
namespace {

// Submission entries per ring; the ring is submitted early when they run
// out. Completions: one outstanding poll per watched descriptor; a larger
// burst is kept by the kernel (IORING_FEAT_NODROP) until there is room.
constexpr unsigned kSubmitEntries = 256;
constexpr unsigned kCompletionEntries = 4096;
// Completions of requests whose outcome nobody needs (poll removals).
constexpr uint64_t kIgnoreToken = 3;

class UringPoller final : public Poller {
 public:
  UringPoller() = default;
  ~UringPoller() override { io_uring_queue_exit(&ring_); }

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
      p.cq_entries = kCompletionEntries;
      err = io_uring_queue_init_params(kSubmitEntries, &ring_, &p);
      if (err != -EINVAL) break;
    }
    if (err < 0) {
      *error = "io_uring_setup: " + ErrnoText(-err);
      return false;
    }
    disabled_ = (ring_.flags & IORING_SETUP_R_DISABLED) != 0;
    return true;
  }

  IoBackend backend() const override { return IoBackend::kUring; }

  bool Add(int fd, uint64_t token) override {
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return false;
    io_uring_prep_poll_add(sqe, fd, POLLIN);
    io_uring_sqe_set_data64(sqe, token);
    return true;  // a refusal arrives as a failed completion
  }

  void Remove(int fd, uint64_t token) override {
    (void)fd;
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return;  // its completion still finds no handler
    io_uring_prep_poll_remove(sqe, token);
    io_uring_sqe_set_data64(sqe, kIgnoreToken);
    // At once: the pending poll holds the socket open, and the caller may
    // bind its address again as soon as it has closed the descriptor.
    // Completions deferred to this thread run too, so the removed poll
    // lets go of the socket now, not at the next wait.
    Enable();
    io_uring_submit_and_get_events(&ring_);
  }

  void Handled(int fd, uint64_t token) override { Add(fd, token); }

  void ArmTimer(int64_t due_ns) override { timerDue_ = due_ns; }

  int Wait(bool block, uint64_t* tokens, int max) override {
    Enable();
    int r = 0;
    if (block && io_uring_cq_ready(&ring_) == 0) {
      io_uring_cqe* cqe = nullptr;
      if (timerDue_ < 0) {
        r = io_uring_submit_and_wait(&ring_, 1);
      } else if (const int64_t left = timerDue_ - MonotonicNanos(); left > 0) {
        __kernel_timespec ts{};
        ts.tv_sec = left / 1000000000;
        ts.tv_nsec = left % 1000000000;
        r = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
      } else {
        r = io_uring_submit_and_get_events(&ring_);
      }
    } else if (io_uring_sq_ready(&ring_) > 0) {
      r = io_uring_submit_and_get_events(&ring_);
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
    int n = 0;
    unsigned seen = 0;
    unsigned head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (n == max) break;
      ++seen;
      const uint64_t token = io_uring_cqe_get_data64(cqe);
      // A failed poll (its descriptor refused it, or it was removed) is not
      // armed again: like a refused epoll_ctl, the descriptor stays silent.
      if (token == kIgnoreToken || cqe->res < 0) continue;
      tokens[n++] = token;
    }
    io_uring_cq_advance(&ring_, seen);
    if (timerDue_ >= 0 && n < max && MonotonicNanos() >= timerDue_) {
      timerDue_ = -1;
      tokens[n++] = kTimerToken;
    }
    return n;
  }

 private:
  // A free submission entry; submits the queued ones when none is left.
  // Null when the kernel takes none of them (out of memory): the caller
  // gives up rather than spin.
  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    for (int tries = 0; sqe == nullptr && tries < 3; ++tries) {
      Enable();
      io_uring_submit(&ring_);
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
  int64_t timerDue_ = -1;
};

}  // namespace

std::unique_ptr<Poller> NewUringPoller(std::string* error) {
  auto poller = std::make_unique<UringPoller>();
  if (!poller->Init(error)) return nullptr;
  return poller;
}

}  // namespace zelvar::net
