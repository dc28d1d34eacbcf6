#include "net/multishot_receive.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

namespace zelvar::net {
namespace {

// The template for requests with `control_len` bytes of control room; made
// once, never changed or destroyed after.
msghdr* SharedTemplate(size_t control_len) {
  static std::mutex* mu = new std::mutex();
  static auto* templates = new std::map<size_t, msghdr>();
  std::lock_guard<std::mutex> lock(*mu);
  auto [it, added] = templates->try_emplace(control_len);
  if (added) {
    it->second.msg_namelen = sizeof(sockaddr_storage);
    it->second.msg_controllen = control_len;
  }
  return &it->second;
}

}  // namespace

MultishotReceive::MultishotReceive(int fd, BufferRing* buffers, size_t control_len)
    : fd_(fd), buffers_(buffers), template_(SharedTemplate(control_len)) {}

void MultishotReceive::Arm(io_uring_sqe* sqe, uint64_t token) {
  io_uring_prep_recvmsg_multishot(sqe, fd_, template_, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = buffers_->group();
  io_uring_sqe_set_data64(sqe, token);
}

size_t MultishotReceive::PayloadRoom() const {
  const size_t header =
      sizeof(io_uring_recvmsg_out) + template_->msg_namelen + template_->msg_controllen;
  return buffers_->size() > header ? buffers_->size() - header : 0;
}

MultishotReceive::Result MultishotReceive::Read(const io_uring_cqe& cqe, ReceivedDatagram* out) {
  Result r;
  r.ended = (cqe.flags & IORING_CQE_F_MORE) == 0;
  if (cqe.res < 0) {
    r.error = -cqe.res;
    return r;
  }
  if ((cqe.flags & IORING_CQE_F_BUFFER) == 0) return r;
  r.buffer = static_cast<uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
  uint8_t* buf = buffers_->Buffer(r.buffer);
  if (buf == nullptr) return r;
  // cqe.res counts the header, the address and control room and the
  // payload together; the helpers find each part.
  io_uring_recvmsg_out* o = io_uring_recvmsg_validate(buf, cqe.res, template_);
  if (o == nullptr) {
    buffers_->Recycle(r.buffer);
    r.error = EIO;
    return r;
  }
  const unsigned len = io_uring_recvmsg_payload_length(o, cqe.res, template_);
  out->data = {static_cast<const uint8_t*>(io_uring_recvmsg_payload(o, template_)), len};
  out->truncated = (o->flags & MSG_TRUNC) != 0 || o->payloadlen > len;
  out->from = static_cast<const sockaddr*>(io_uring_recvmsg_name(o));
  out->fromLen = std::min<socklen_t>(o->namelen, template_->msg_namelen);
  out->control = io_uring_recvmsg_cmsg_firsthdr(o, template_);
  // The control room follows the address room, whatever the address's
  // length; the kernel says how much of it it filled.
  const auto* control = reinterpret_cast<const uint8_t*>(o + 1) + template_->msg_namelen;
  out->controlBytes = {control, std::min<size_t>(o->controllen, template_->msg_controllen)};
  r.datagram = true;
  return r;
}

const cmsghdr* MultishotReceive::NextControl(const ReceivedDatagram& d, const cmsghdr* c) {
  if (c == nullptr || d.control == nullptr) return nullptr;
  // The helper needs the datagram's header, which sits right before its
  // address in the buffer.
  auto* o = reinterpret_cast<io_uring_recvmsg_out*>(const_cast<sockaddr*>(d.from)) - 1;
  return io_uring_recvmsg_cmsg_nexthdr(o, template_, const_cast<cmsghdr*>(c));
}

}  // namespace zelvar::net
