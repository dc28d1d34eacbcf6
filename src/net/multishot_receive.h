// MultishotReceive: one socket's datagrams received through io_uring with
// one request for many datagrams (multishot recvmsg), each landing in a
// buffer of a BufferRing together with its source address and control
// messages (drop counters, receive times), as a recvmsg would give them.
//
// A multishot request ends when the ring has no free buffer (ENOBUFS) or
// the completion queue overflowed; its last completion then lacks
// IORING_CQE_F_MORE and the owner arms it again once it has recycled
// buffers: the datagrams wait in the socket meanwhile, none is lost.
//
// Loop thread only.
#pragma once

#include <liburing.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/buffer_ring.h"

namespace zelvar::net {

// One datagram as the kernel left it in a ring buffer; valid until the
// buffer is recycled.
struct ReceivedDatagram {
  std::span<const uint8_t> data;  // what fit in the buffer
  bool truncated = false;         // the datagram was longer and was cut
  const sockaddr* from = nullptr;
  socklen_t fromLen = 0;
  // Control messages: walk them with FirstControl / NextControl.
  const cmsghdr* control = nullptr;
  // The same control messages as bytes, laid out as a recvmsg leaves them
  // in its control buffer (empty when there are none).
  std::span<const uint8_t> controlBytes;
};

class MultishotReceive {
 public:
  // For socket `fd`, drawing on `buffers`; `control_len` is the room for
  // control messages (CMSG_SPACE of each one asked for with setsockopt),
  // 0 for none. Each datagram is cut to what is left of a buffer after
  // the header, the address room and the control room.
  MultishotReceive(int fd, BufferRing* buffers, size_t control_len);

  // Prepares the request in `sqe`; its completions carry `token`.
  void Arm(io_uring_sqe* sqe, uint64_t token);

  // The room a datagram gets in a buffer.
  size_t PayloadRoom() const;

  struct Result {
    bool datagram = false;  // *out holds one; recycle `buffer` after use
    uint16_t buffer = 0;
    bool ended = false;     // the request is over: arm it again (unless `error` says not)
    int error = 0;          // the completion's failure (ENOBUFS: out of buffers)
  };
  // Reads one completion of this request.
  Result Read(const io_uring_cqe& cqe, ReceivedDatagram* out);

  // The control messages of a datagram `Read` gave.
  const cmsghdr* NextControl(const ReceivedDatagram& d, const cmsghdr* c);

 private:
  const int fd_;
  BufferRing* const buffers_;
  // Name and control room; the kernel and the helpers read only their
  // lengths, so every request with the same control room shares one
  // (a loop watches thousands of sockets).
  msghdr* const template_;
};

}  // namespace zelvar::net
