#include "net/event_loop.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/error_text.h"
#include "base/mutex_lock.h"
#include "net/clock.h"
#include "net/poller.h"
#include "net/receive_queue.h"
#include "net/sockets.h"

namespace zelvar::net {
namespace {

constexpr int kMaxEvents = 256;
// Tokens below 2^32 name the loop's own descriptors (the wake-up, and the
// poller's timer and requests); watched descriptors have packed SlotMap
// handles, whose generation (never 0) is the upper half.
constexpr uint64_t kWakeToken = 1;

// A descriptor the loop cannot work without.
int CheckedDescriptor(int fd, const char* what) {
  if (fd < 0) {
    std::fprintf(stderr, "zelvar: event loop: %s: %s\n", what, ErrnoText(errno).c_str());
    std::abort();
  }
  return fd;
}

// The poller of `backend`; io_uring falls back to epoll when this loop's
// ring cannot be set up (locked-memory limits, say).
std::unique_ptr<Poller> NewPoller(IoBackend backend) {
  std::string error;
  if (backend == IoBackend::kUring) {
    if (std::unique_ptr<Poller> p = NewUringPoller(&error)) return p;
    std::fprintf(stderr, "zelvar: event loop: %s; waiting with epoll\n", error.c_str());
  }
  std::unique_ptr<Poller> p = NewEpollPoller(&error);
  if (p == nullptr) {
    std::fprintf(stderr, "zelvar: event loop: %s\n", error.c_str());
    std::abort();
  }
  return p;
}

}  // namespace

EventLoop::EventLoop(Polling polling, IoBackend backend)
    : mayPoll_(polling == Polling::kWhenItPays) {
  poller_ = NewPoller(backend);
  backend_ = poller_->backend();
  wakeFd_ = CheckedDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  if (!poller_->Add(wakeFd_, kWakeToken)) CheckedDescriptor(-1, "watching the wake-up");
  thread_ = std::thread([this] { Run(); });
  threadId_ = thread_.get_id();
}

EventLoop::~EventLoop() {
  Post([this] { stop_.store(true, std::memory_order_relaxed); });
  if (thread_.joinable()) thread_.join();
  poller_.reset();
  for (int fd : {wakeFd_, schedstatFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void EventLoop::AbortOffLoopThread(const char* call) {
  std::fprintf(stderr, "zelvar: event loop: %s called off the loop thread\n", call);
  std::abort();
}

EventLoop::Token EventLoop::Watch(int fd, Handler* handler, uint64_t arg) {
  AssertInLoopThread();
  const WatchHandle handle = watched_.Insert(Watched{handler, arg, fd});
  if (!poller_->Add(fd, handle.Pack())) {
    // Only a resource shortage gets here; the descriptor then never
    // reports, like a socket nobody sends to.
    watched_.Erase(handle);
    return 0;
  }
  return handle.Pack();
}

EventLoop::Token EventLoop::WatchReceive(int fd, Handler* handler, uint64_t arg,
                                         size_t receive_size) {
  AssertInLoopThread();
  const WatchHandle handle = watched_.Insert(Watched{handler, arg, fd});
  if (!poller_->AddReceive(fd, handle.Pack(), receive_size)) {
    watched_.Erase(handle);
    return 0;
  }
  return handle.Pack();
}

ReceiveQueue* EventLoop::Received(Token token) {
  AssertInLoopThread();
  return token == 0 ? nullptr : poller_->Received(token);
}

void EventLoop::Unwatch(int fd, Token token) {
  AssertInLoopThread();
  if (token == 0) return;
  if (watched_.Get(WatchHandle::Unpack(token)) == nullptr) return;
  poller_->Remove(fd, token);
  watched_.Erase(WatchHandle::Unpack(token));
}

void EventLoop::PrepareReceive() {
  AssertInLoopThread();
  poller_->PrepareReceive();
}

void EventLoop::ReleaseUnusedReceive() {
  AssertInLoopThread();
  poller_->ReleaseUnusedReceive();
}

bool EventLoop::StopReceiving(int fd, Token token) {
  AssertInLoopThread();
  Watched* w = WatchHandle::IsPacked(token) ? watched_.Get(WatchHandle::Unpack(token)) : nullptr;
  if (w == nullptr) return false;
  if (w->stopped) return true;
  if (!poller_->StopReceiving(fd, token)) return false;
  w->stopped = true;
  return true;
}

bool EventLoop::ReceivingStopped(Token token) {
  AssertInLoopThread();
  const Watched* w = Owner(token);
  if (w == nullptr || !w->stopped || !poller_->ReceiveEnded(token)) return false;
  const ReceiveQueue* q = poller_->Received(token);
  return q == nullptr || q->empty();
}

void EventLoop::EndKernelRequests() {
  AssertInLoopThread();
  poller_->EndRequests();
}

const EventLoop::Watched* EventLoop::Owner(Token token) const {
  if (!WatchHandle::IsPacked(token)) return nullptr;
  return watched_.Get(WatchHandle::Unpack(token));
}

void EventLoop::ReportSent(Token token, const msghdr& msg, ssize_t result) {
  if (const Watched* w = Owner(token)) w->handler->OnSent(w->arg, msg, result);
}

// The outcome of sends, from the poller's completions or from sendmmsg,
// handed to the sockets' handlers.
class EventLoop::SentReports final : public Poller::SentSink, public SendReport {
 public:
  SentReports(EventLoop* loop, Token token, mmsghdr* msgs)
      : loop_(loop), token_(token), msgs_(msgs) {}

  void Sent(uint64_t token, const msghdr& msg, ssize_t result) override {
    loop_->ReportSent(token, msg, result);
  }
  void Sent(size_t first, size_t count) override {
    for (size_t k = first; k < first + count; ++k) {
      loop_->ReportSent(token_, msgs_[k].msg_hdr, msgs_[k].msg_len);
    }
  }
  void Failed(size_t index, int err) override {
    loop_->ReportSent(token_, msgs_[index].msg_hdr, -err);
  }

 private:
  EventLoop* const loop_;
  const Token token_;
  mmsghdr* const msgs_;
};

void EventLoop::SendConnected(int fd, Token token, const void* data, size_t len) {
  AssertInLoopThread();
  // Only a watched socket's sends are queued: Unwatch hands them to the
  // kernel before its descriptor is closed.
  const bool watched = Owner(token) != nullptr;
  if (watched && poller_->QueueSend(fd, token, data, len)) return;
  // epoll, or no room to queue: what is queued leaves first.
  poller_->Submit();
  const ssize_t sent = net::SendConnected(fd, data, len);
  const ssize_t result = sent >= 0 ? sent : -errno;
  iovec iov{const_cast<void*>(data), len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ReportSent(token, msg, result);
}

void EventLoop::SendMessages(int fd, Token token, mmsghdr* msgs, size_t count) {
  AssertInLoopThread();
  size_t queued = 0;
  if (Owner(token) != nullptr) {
    while (queued < count && poller_->QueueSendMessage(fd, token, msgs[queued].msg_hdr)) {
      ++queued;
    }
    if (queued == count) return;
  }
  poller_->Submit();  // no room (or epoll): what is queued leaves first
  SentReports reports(this, token, msgs + queued);
  SendAll(fd, msgs + queued, count - queued, &reports);
}

TimerQueue::Id EventLoop::AddTimer(int64_t delay_ns, int64_t period_ns,
                                   std::function<void()> task, int64_t align_ns) {
  AssertInLoopThread();
  TimerQueue::Id id =
      timers_.Add(MonotonicNanos() + delay_ns, period_ns, std::move(task), align_ns);
  ArmTimerFd();
  return id;
}

void EventLoop::CancelTimer(TimerQueue::Id id) {
  AssertInLoopThread();
  timers_.Cancel(id);
}

void EventLoop::SetRoundEnd(std::function<void()> hook) {
  AssertInLoopThread();
  roundEnd_ = std::move(hook);
}

void EventLoop::Post(std::function<void()> task) {
  bool wake;
  {
    MutexLock lock(&postedMu_);
    // The loop takes the whole queue at once: only the first task of a
    // batch needs to wake it (thousands of proxies placed at start cost
    // one wake-up, not one each).
    wake = posted_.empty();
    posted_.push_back(std::move(task));
  }
  if (!wake) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void EventLoop::RunAndWait(std::function<void()> task) {
  if (IsInLoopThread()) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  Post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

void EventLoop::RunPosted(bool woken) {
  if (woken) {
    uint64_t count;
    ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
    (void)ignored;
  }
  std::vector<std::function<void()>> tasks;
  {
    MutexLock lock(&postedMu_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void EventLoop::RunTimers() {
  armedDue_ = -1;
  timers_.RunDue(MonotonicNanos());
  ArmTimerFd();
}

void EventLoop::ArmTimerFd() {
  // The poller's timer is set to the earliest due time; a later one needs
  // no change, since RunDue re-arms after every expiry.
  int64_t due;
  if (!timers_.NextDue(&due)) {
    armedDue_ = -1;
    return;
  }
  if (armedDue_ >= 0 && armedDue_ <= due) return;
  armedDue_ = due;
  poller_->ArmTimer(due);
}

int64_t EventLoop::RunDelayNs() {
  // /proc/thread-self/schedstat: time on the CPU, time runnable but
  // waiting for one, timeslices (nanoseconds; needs schedstats, which
  // Debian's kernels have).
  if (schedstatFd_ == -2) schedstatFd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (schedstatFd_ < 0) return -1;
  char text[96];
  const ssize_t n = ::pread(schedstatFd_, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  unsigned long long onCpu = 0, waited = 0;
  if (std::sscanf(text, "%llu %llu", &onCpu, &waited) != 2) return -1;
  return static_cast<int64_t>(waited);
}

int EventLoop::Wait(uint64_t* tokens, int max) {
  if (!mayPoll_) return poller_->Wait(true, tokens, max);
  const int64_t start = MonotonicNanos();
  if (idleSpin_.CheckDue(start)) {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
      idleSpin_.Preemptions(start, usage.ru_nivcsw, RunDelayNs());
    }
  }
  if (const int64_t budget = idleSpin_.Budget(start); budget > 0) {
    int n;
    do {
      n = poller_->Wait(false, tokens, max);
    } while (n == 0 && MonotonicNanos() - start < budget);
    idleSpin_.Polled(n > 0, MonotonicNanos() - start);
    if (n != 0) return n;
  }
  return poller_->Wait(true, tokens, max);
}

void EventLoop::Run() {
  uint64_t tokens[kMaxEvents];
  while (!stop_.load(std::memory_order_relaxed)) {
    roundStarted_.store(0, std::memory_order_relaxed);
    const int n = Wait(tokens, kMaxEvents);
    // One clock read per round, not per event: a stuck round shows as a
    // start that grows old.
    const int64_t started = MonotonicNanos();
    roundStarted_.store(started, std::memory_order_relaxed);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zelvar: event loop: waiting (%s): %s\n", IoBackendName(backend_),
                   ErrnoText(errno).c_str());
      std::abort();
    }
    // Sends completed (io_uring) are reported before the round's events.
    SentReports completed(this, 0, nullptr);
    poller_->TakeSent(&completed);
    for (int i = 0; i < n; ++i) {
      const uint64_t token = tokens[i];
      if (WatchHandle::IsPacked(token)) {
        // Gone (or reused) since the kernel reported it: skip.
        const WatchHandle handle = WatchHandle::Unpack(token);
        const Watched* w = watched_.Get(handle);
        if (w == nullptr) continue;
        // A stopped watch hands on only what was received ahead: a report
        // of readiness would have its handler read the socket, and its
        // poll is not armed again.
        const auto readiness = [&](const Watched& x) {
          return x.stopped && poller_->Received(token) == nullptr;
        };
        if (readiness(*w)) continue;
        w->handler->OnReadable(w->arg);
        // The handler may have unwatched or stopped it, or added others
        // (which may move the table): look again.
        if ((w = watched_.Get(handle)) != nullptr && !readiness(*w)) {
          poller_->Handled(w->fd, token);
        }
      } else if (token == kWakeToken) {
        RunPosted(/*woken=*/true);
        poller_->Handled(wakeFd_, kWakeToken);
      } else if (token == Poller::kTimerToken) {
        RunTimers();
      }
    }
    // A full round may have left the timer and the wake-up for later ones,
    // behind the sockets ready before them (see Poller::Wait): the loop
    // looks at its timers and its posted tasks itself, so that neither
    // waits on the number of busy sockets.
    if (n == kMaxEvents) {
      if (armedDue_ >= 0 && started >= armedDue_) RunTimers();
      RunPosted(/*woken=*/false);
    }
    if (roundEnd_) roundEnd_();
  }
}

}  // namespace zelvar::net
