// HandoverChannel: one end of the local socket pair between a running
// process and the process it starts to take over from it. The pair is made
// before the start and the new process inherits its end, named by the
// environment variable kEnvironmentName (the one descriptor whose
// close-on-exec is cleared), so no path exists that another user could
// open. Messages keep their bounds (SOCK_SEQPACKET) and carry descriptors
// (SCM_RIGHTS, at most kMaxDescriptorsPerMessage each).
//
// Whatever arrives is outside input: every receive has a deadline and a
// bound on its size, a cut message or cut control data is refused, and the
// descriptors of a refused message are closed. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "upgrade/handover_format.h"

namespace zelvar::upgrade {

class HandoverChannel {
 public:
  static constexpr const char* kEnvironmentName = "ZELVAR_HANDOVER_FD";

  HandoverChannel() = default;
  explicit HandoverChannel(int fd) : fd_(fd) {}  // owns `fd`
  ~HandoverChannel();
  HandoverChannel(HandoverChannel&& other) noexcept;
  HandoverChannel& operator=(HandoverChannel&& other) noexcept;
  HandoverChannel(const HandoverChannel&) = delete;
  HandoverChannel& operator=(const HandoverChannel&) = delete;

  // A connected pair, both ends non-blocking and close-on-exec.
  static Status Pair(HandoverChannel* a, HandoverChannel* b);
  // The end named by `value` (the environment variable's text): a decimal
  // descriptor that must be a local sequenced-packet socket. It is made
  // close-on-exec again, so it goes no further.
  static Status Inherited(const char* value, HandoverChannel* out);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Lets this end be inherited across exec (the one descriptor that is).
  Status KeepAcrossExec();
  void Close();
  // Gives up the descriptor without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Sends one message by `deadline` (monotonic nanoseconds).
  Status Send(const Message& message, int64_t deadline);
  // Receives one message by `deadline`. The descriptors that come with it
  // are close-on-exec and the caller's.
  Status Receive(int64_t deadline, Message* out);

  // Sends records in as few messages as the limits allow.
  Status SendRecords(const std::vector<Record>& records, int64_t deadline);
  // Receives one message and decodes it; on failure no descriptor stays open.
  Status ReceiveRecords(int64_t deadline, std::vector<Record>* out);

 private:
  int fd_ = -1;
};

}  // namespace zelvar::upgrade
