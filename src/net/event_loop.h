// EventLoop: one thread that waits for the kernel and runs what becomes
// ready: readable descriptors, due timers and tasks posted from other
// threads. Several proxies share one loop; the loop knows nothing of them,
// and they know nothing of how it waits (epoll or io_uring, see
// IoBackend): both backends give the same handler semantics.
//
// Sends on watched sockets go through the loop too (SendConnected,
// SendMessages): epoll makes the system call at once; io_uring copies the
// datagrams, queues them and hands them to the kernel with the round's
// wait. Either way the outcome reaches the socket's handler (OnSent), at
// once or from the completion, and only while the socket is watched.
//
// Thread rules: Watch, Unwatch, the sends, AddTimer, CancelTimer and
// SetRoundEnd run on the loop's own thread only (AssertInLoopThread checks it in every
// build but Release). Post may be called from any thread; tasks run on the
// loop thread in the order they were posted. Handlers never run after
// Unwatch, even for events already taken from the kernel in the same round.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/slot_map.h"
#include "base/thread_annotations.h"
#include "net/idle_spin.h"
#include "net/io_backend.h"
#include "net/timer_queue.h"

// Loop-thread checks: CMake sets ZELVAR_CHECK_THREADS to 1 in every build
// type but Release. Without CMake, they follow NDEBUG.
#ifndef ZELVAR_CHECK_THREADS
#ifdef NDEBUG
#define ZELVAR_CHECK_THREADS 0
#else
#define ZELVAR_CHECK_THREADS 1
#endif
#endif

namespace zelvar::net {

class Poller;
class ReceiveQueue;

class EventLoop {
 public:
  // Receives readiness of a watched descriptor; `arg` is what Watch got.
  class Handler {
   public:
    virtual void OnReadable(uint64_t arg) = 0;
    // What became of a send made through the loop on the socket watched
    // with `arg`: `result` is the bytes sent or -errno; `msg` is the
    // message as it was given (a copy, on io_uring), valid during the call.
    // Called once per message: from the send itself on epoll, and on
    // io_uring from its completion in a later round, or from the send
    // itself when it was made directly for want of room; so outcomes need
    // not come in the order the messages were sent (the datagrams do).
    // Never once the socket is unwatched.
    virtual void OnSent(uint64_t arg, const msghdr& msg, ssize_t result) {
      (void)arg, (void)msg, (void)result;
    }

   protected:
    virtual ~Handler() = default;
  };
  using Token = uint64_t;  // names one Watch; 0 is never a valid token

  // Whether the loop may poll for its next events before it sleeps (see
  // IdleSpin). A loop that shares its CPUs with the service it forwards to
  // sleeps at once instead.
  enum class Polling { kWhenItPays, kNever };

  // Sets up the backend (the process's choice unless given; io_uring falls
  // back to epoll when its ring cannot be set up) and the wake-up
  // descriptor, and starts the thread. Failing to set up epoll leaves the
  // process unable to relay at all, so it ends the process with a message
  // on standard error.
  explicit EventLoop(Polling polling = Polling::kWhenItPays,
                     IoBackend backend = ProcessIoChoice().backend);
  ~EventLoop();  // stops and joins the thread; pending tasks are dropped
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for reading.
  Token Watch(int fd, Handler* handler, uint64_t arg);
  // Watches datagram socket `fd` like Watch; where the backend can
  // (io_uring), also receives its datagrams of up to `receive_size` bytes
  // ahead, so the handler takes them from Received(token) instead of
  // reading the socket.
  Token WatchReceive(int fd, Handler* handler, uint64_t arg, size_t receive_size);
  // The datagrams received ahead for a watch made by WatchReceive; null
  // when the handler reads the socket itself.
  ReceiveQueue* Received(Token token);
  // Stops watching (what was received ahead is dropped); the caller closes
  // the descriptor afterwards. Sends still queued or in flight for it
  // leave all the same, and their outcome is not reported (see
  // Poller::Remove).
  void Unwatch(int fd, Token token);

  // Sets up now what the first WatchReceive would (on io_uring, the
  // receive buffers): a process taking sockets over does it before it
  // reads them.
  void PrepareReceive();
  // After PrepareReceive, on a loop that has watched nothing for receiving
  // since: gives what it set up back (a loop the takeover left without
  // sockets to read holds as little as before).
  void ReleaseUnusedReceive();

  // Ahead of handing socket `fd` of watch `token` to another process:
  // takes no more of its datagrams from the kernel. On io_uring the
  // receive the kernel holds ends; the datagrams it took before that are
  // still handed to the handler in the coming rounds. Everything else stays
  // in the socket's buffer for whoever reads it next. The watch stays
  // until Unwatch. False when the kernel refused: the watch goes on.
  bool StopReceiving(int fd, Token token);
  // After StopReceiving: every datagram taken from the socket has been
  // handed to the handler, and no more will be.
  bool ReceivingStopped(Token token);

  // Sends one datagram on the connected socket `fd` of watch `token`, as
  // net::SendConnected does (an error about an earlier datagram costs no
  // datagram). `data` may be reused once this returns.
  void SendConnected(int fd, Token token, const void* data, size_t len);
  // Sends `count` messages on socket `fd` of watch `token`, as
  // net::SendAll does (sendmmsg on epoll, where each message's msg_len is
  // set); a failed message does not hold up the others. What the messages
  // refer to may be reused once this returns.
  void SendMessages(int fd, Token token, mmsghdr* msgs, size_t count);

  // Runs `task` after `delay_ns`, then every `period_ns` when it is > 0;
  // with `align_ns` > 0, at multiples of it (see TimerQueue::Add).
  TimerQueue::Id AddTimer(int64_t delay_ns, int64_t period_ns, std::function<void()> task,
                          int64_t align_ns = 0);
  void CancelTimer(TimerQueue::Id id);

  // Runs once at the end of every round of events, before the loop waits
  // again (the relay sends the answers it gathered in the round).
  void SetRoundEnd(std::function<void()> hook);

  // Queues `task` for the loop thread; any thread.
  void Post(std::function<void()> task) EXCLUDES(postedMu_);
  // Posts `task` and waits until it has run; runs it at once when called
  // on the loop thread.
  void RunAndWait(std::function<void()> task);

  // For a process about to end: ends every request the kernel holds for
  // this loop's descriptors and arms no new one, so that each socket closes
  // with its descriptor when the process ends. On io_uring the receives and
  // polls hold their sockets open, and the ring of an ended process is torn
  // down by the kernel some milliseconds later: until then its ports stay
  // bound, and a service restarted at once could not bind them. The loop
  // hears of nothing afterwards (not even Post). Loop thread only.
  void EndKernelRequests();

  // The backend this loop waits with.
  IoBackend backend() const { return backend_; }

  // Monotonic nanoseconds at which the round under way began, or 0 while
  // the loop waits for events (an idle loop is not stuck). Any thread; a
  // probe reads it to tell a loop that hangs in a handler.
  int64_t RoundStartedNs() const { return roundStarted_.load(std::memory_order_relaxed); }

  bool IsInLoopThread() const { return std::this_thread::get_id() == threadId_; }
  // Ends the process with a message naming `call` (by default the calling
  // function) when called off the loop thread; a no-op in Release builds.
  // Every function that touches loop-owned state begins with it.
  void AssertInLoopThread(const char* call = __builtin_FUNCTION()) const {
#if ZELVAR_CHECK_THREADS
    if (!IsInLoopThread()) AbortOffLoopThread(call);
#else
    (void)call;
#endif
  }

 private:
  void Run();
  int Wait(uint64_t* tokens, int max);     // polls, then sleeps (see IdleSpin)
  int64_t RunDelayNs();                    // the loop thread's wait for a CPU so far
  // Runs the tasks posted so far; `woken`: the wake-up was reported, and
  // is reset.
  void RunPosted(bool woken) EXCLUDES(postedMu_);
  void RunTimers();  // the due ones, then sets the poller's timer again
  void ArmTimerFd();
  class SentReports;
  [[noreturn]] static void AbortOffLoopThread(const char* call);

  struct Watched {
    Handler* handler;
    uint64_t arg;
    int fd;
    bool stopped = false;  // StopReceiving: reports only what was received ahead
  };
  using WatchHandle = SlotMap<Watched>::Handle;  // packed, it is the Token
  // The watch `token` names, or null once unwatched (or never made).
  const Watched* Owner(Token token) const;
  void ReportSent(Token token, const msghdr& msg, ssize_t result);

  std::unique_ptr<Poller> poller_;
  IoBackend backend_ = IoBackend::kEpoll;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> roundStarted_{0};  // written by the loop thread only
  std::thread thread_;
  std::thread::id threadId_;

  Mutex postedMu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(postedMu_);

  // Loop thread only.
  SlotMap<Watched> watched_;
  TimerQueue timers_;
  int64_t armedDue_ = -1;  // due time the poller's timer is set to; -1: none
  std::function<void()> roundEnd_;
  const bool mayPoll_;
  IdleSpin idleSpin_;
  int schedstatFd_ = -2;  // -2: not opened yet; -1: not available
};

}  // namespace zelvar::net
