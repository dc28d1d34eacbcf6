// Poller: the part of an event loop that asks the kernel what is ready,
// one implementation per IoBackend (epoll_poller, uring_poller). The loop
// owns one and is its only user, on the loop thread (it is built and
// destroyed by the thread that owns the loop, while that thread is not
// running).
//
// A watched descriptor is named by a token (never 0 nor kTimerToken); a
// report is a token whose descriptor is readable. Readiness is level
// triggered on both backends: a descriptor that still has data after it
// was handled is reported again in the next round.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/io_backend.h"

namespace zelvar::net {

class ReceiveQueue;

class Poller {
 public:
  // Reported once the time given to ArmTimer has come.
  static constexpr uint64_t kTimerToken = 2;

  virtual ~Poller() = default;
  virtual IoBackend backend() const = 0;

  // Sets up now what AddReceive would set up on its first call (the
  // receive buffers, their pages written so that they are there), so that
  // the first receives do not wait for it. A loop that does this holds
  // its buffers resident from then on, as one that has received for a
  // while does anyway.
  virtual void PrepareReceive() {}
  // After PrepareReceive, where nothing has been watched for receiving
  // since: gives the buffers' pages back (a loop left without sockets to
  // read holds none of them, as before PrepareReceive).
  virtual void ReleaseUnusedReceive() {}

  // Watches `fd` for reading; false when the kernel refused (the
  // descriptor then never reports).
  virtual bool Add(int fd, uint64_t token) = 0;
  // Stops watching `fd`, which the caller closes next. A report of it
  // already collected may still be returned: the loop drops those.
  virtual void Remove(int fd, uint64_t token) = 0;
  // Watches `fd` and, where the backend can, receives its datagrams of up
  // to `receive_size` bytes ahead into a queue (Received); a report then
  // means the queue holds something. Elsewhere the same as Add. The
  // watch ends with Remove, which drops what is queued. `token`'s lower 32
  // bits must differ from those of every other live receive watch, as the
  // loop's packed slot handles do: the backend indexes its watches by them.
  virtual bool AddReceive(int fd, uint64_t token, size_t receive_size) {
    (void)receive_size;
    return Add(fd, token);
  }
  // The queue of a watch made by AddReceive; null when the descriptor is
  // watched for readiness only (read it with recvmmsg).
  virtual ReceiveQueue* Received(uint64_t token) {
    (void)token;
    return nullptr;
  }

  // Ahead of a handover of `fd` to another process: `token` reports no
  // more readiness, and a receive the kernel holds for it ends. What that
  // receive took before it ended stays queued and is still reported. False
  // when the kernel refused the request: the watch goes on as it was.
  virtual bool StopReceiving(int fd, uint64_t token) = 0;
  // After StopReceiving: nothing more will be queued for `token` (what is
  // queued may still wait for the handler).
  virtual bool ReceiveEnded(uint64_t token) {
    (void)token;
    return true;
  }

  // The loop handled a report of `token`, which is still watched.
  virtual void Handled(int fd, uint64_t token) = 0;

  // One timer: reports kTimerToken once monotonic time `due_ns` has come;
  // a new call replaces the earlier time.
  virtual void ArmTimer(int64_t due_ns) = 0;

  // ---- queued sends (io_uring; epoll sends at once and queues nothing) ----
  // Queues a send of `len` bytes on connected socket `fd`, or of `msg` on
  // `fd`, made for the watch `token`: the payload is copied, the request
  // goes to the kernel with the next wait, and TakeSent gives its outcome
  // once it has completed. False when the backend queues no sends or has
  // no room now: the caller then calls Submit and sends directly.
  virtual bool QueueSend(int fd, uint64_t token, const void* data, size_t len) {
    (void)fd, (void)token, (void)data, (void)len;
    return false;
  }
  virtual bool QueueSendMessage(int fd, uint64_t token, const msghdr& msg) {
    (void)fd, (void)token, (void)msg;
    return false;
  }
  // Hands the queued requests to the kernel now, so that a direct send
  // made next leaves after them.
  virtual void Submit() {}
  // Receives the outcome of completed sends.
  class SentSink {
   public:
    // `msg`: the message as it was queued (valid during the call);
    // `result`: bytes sent, or -errno.
    virtual void Sent(uint64_t token, const msghdr& msg, ssize_t result) = 0;

   protected:
    ~SentSink() = default;
  };
  // Gives every send completed since the last call to `sink`, oldest
  // first, and frees its buffer. The loop calls it after every Wait; a
  // Wait does not sleep while completed sends wait for it.
  virtual void TakeSent(SentSink* sink) { (void)sink; }

  // Ends every request the kernel holds for this poller's descriptors and
  // arms no new one: the process is about to end (EventLoop::
  // EndKernelRequests). Nothing to do where the kernel holds none (epoll).
  virtual void EndRequests() {}

  // Puts up to `max` reports into `tokens` and returns their count; waits
  // for the first one when `block`. -1 with errno set on failure (EINTR:
  // interrupted, try again). A Wait that fills all `max` may leave ready
  // descriptors, the timer among them, to later ones, where each comes in
  // its turn after those ready before it: no descriptor is passed over for
  // long however many stay busy, and the loop serves its own timers and
  // posted tasks itself after a full round.
  virtual int Wait(bool block, uint64_t* tokens, int max) = 0;
};

// A poller of each kind; null with `error` set when the kernel refused to
// set it up.
std::unique_ptr<Poller> NewEpollPoller(std::string* error);
// `receive_buffers`: the ring buffers AddReceive's queues draw on (a power
// of two), set up with the first AddReceive.
// `send_buffers`: the sends that may be in flight at once (SendPool, which
// grows to it as rounds need).
std::unique_ptr<Poller> NewUringPoller(std::string* error, unsigned receive_buffers = 512,
                                       unsigned send_buffers = 2048);

}  // namespace zelvar::net
