// The epoll backend: one epoll instance, level-triggered, and a timer
// descriptor for the loop's timers. A wait that fills the array leaves the
// rest of the ready list to the next one; the kernel puts each descriptor
// it reported, still ready, back at the list's end, so every ready one
// comes in its turn (the loop serves its own timer and wake-up at once
// after a full round: see EventLoop::Run).
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.h"
#include "net/poller.h"
#include "net/sockets.h"

namespace zelvar::net {
namespace {

class EpollPoller final : public Poller {
 public:
  EpollPoller(int epoll_fd, int timer_fd) : epollFd_(epoll_fd), timerFd_(timer_fd) {}
  ~EpollPoller() override {
    ::close(epollFd_);
    ::close(timerFd_);
  }

  IoBackend backend() const override { return IoBackend::kEpoll; }

  bool Add(int fd, uint64_t token) override {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void Remove(int fd, uint64_t) override { epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

  bool StopReceiving(int fd, uint64_t) override {
    return epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT;
  }

  // Nothing to re-arm: level triggering reports a descriptor again in the next Wait while unread
  // input remains.
  void Handled(int, uint64_t) override {}

  void ArmTimer(int64_t due_ns) override { ArmTimerAt(timerFd_, due_ns); }

  int Wait(bool block, uint64_t* tokens, int max) override {
    if (max > kMaxEvents) max = kMaxEvents;
    const int n = epoll_wait(epollFd_, events_, max, block ? -1 : 0);
    for (int i = 0; i < n; ++i) {
      tokens[i] = events_[i].data.u64;
      // The expiry is drained here, or the timer would stay readable and end every later Wait at
      // once; its token is still returned, so the loop runs its timers.
      if (tokens[i] == kTimerToken) DrainTimer(timerFd_);
    }
    // On failure this is -1 with errno left by epoll_wait, since the loop above did not run.
    return n;
  }

 private:
  static constexpr int kMaxEvents = 256;
  const int epollFd_;
  const int timerFd_;
  epoll_event events_[kMaxEvents];
};

}  // namespace

std::unique_ptr<Poller> NewEpollPoller(std::string* error) {
  const int epoll_fd = OpenEpoll();
  if (epoll_fd < 0) {
    *error = "epoll_create1: " + ErrnoText(errno);
    return nullptr;
  }
  const int timer_fd = OpenTimerFd();
  if (timer_fd < 0) {
    *error = "timerfd_create: " + ErrnoText(errno);
    ::close(epoll_fd);
    return nullptr;
  }
  // From here the poller owns both descriptors, so a failed Add needs no close by hand: the
  // destructor does it.
  auto poller = std::make_unique<EpollPoller>(epoll_fd, timer_fd);
  if (!poller->Add(timer_fd, Poller::kTimerToken)) {
    *error = "epoll_ctl: " + ErrnoText(errno);
    return nullptr;
  }
  return poller;
}

}  // namespace zelvar::net
