#include "upgrade/handover_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/error_text.h"
#include "net/clock.h"

namespace zelvar::upgrade {
namespace {

// Waits until `fd` is ready for `events` or `deadline` passes.
Status WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - net::MonotonicNanos();
    if (left <= 0) return Status::Error("the handover channel timed out");
    pollfd p{fd, events, 0};
    // Round up, so that a wait never ends just before the deadline.
    const int ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 60000));
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("poll: " + ErrnoText(errno));
    if (n > 0) return Status::Ok();
  }
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

HandoverChannel::~HandoverChannel() { Close(); }

HandoverChannel::HandoverChannel(HandoverChannel&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

HandoverChannel& HandoverChannel::operator=(HandoverChannel&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HandoverChannel::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status HandoverChannel::Pair(HandoverChannel* a, HandoverChannel* b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return Status::Error("socketpair: " + ErrnoText(errno));
  }
  *a = HandoverChannel(fds[0]);
  *b = HandoverChannel(fds[1]);
  return Status::Ok();
}

Status HandoverChannel::Inherited(const char* value, HandoverChannel* out) {
  const std::string_view text = value == nullptr ? "" : value;
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd < 0) {
    return Status::Error(std::string(kEnvironmentName) + " is not a descriptor");
  }
  int type = 0;
  socklen_t len = sizeof(type);
  sockaddr_storage addr{};
  socklen_t addrLen = sizeof(addr);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 ||
      addr.ss_family != AF_UNIX) {
    return Status::Error(std::string(kEnvironmentName) + " does not name a handover channel");
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Status::Error("fcntl: " + ErrnoText(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Status::Error("fcntl: " + ErrnoText(errno));
  }
  *out = HandoverChannel(fd);
  return Status::Ok();
}

Status HandoverChannel::KeepAcrossExec() {
  if (::fcntl(fd_, F_SETFD, 0) != 0) return Status::Error("fcntl: " + ErrnoText(errno));
  return Status::Ok();
}

Status HandoverChannel::Send(const Message& message, int64_t deadline) {
  if (message.bytes.size() > kMaxMessageBytes || message.fds.size() > kMaxDescriptorsPerMessage) {
    return Status::Error("a handover message is over its limits");
  }
  iovec iov{const_cast<uint8_t*>(message.bytes.data()), message.bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxDescriptorsPerMessage * sizeof(int))];
  if (!message.fds.empty()) {
    const size_t data = message.fds.size() * sizeof(int);
    std::memset(control, 0, CMSG_SPACE(data));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(data);
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(data);
    std::memcpy(CMSG_DATA(c), message.fds.data(), data);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return Status::Ok();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Status::Error("the handover channel: " + ErrnoText(errno));
    }
    if (Status s = WaitFor(fd_, POLLOUT, deadline); !s.ok()) return s;
  }
}

Status HandoverChannel::Receive(int64_t deadline, Message* out) {
  // One byte more than a message may have, so that a longer one shows.
  std::vector<uint8_t> bytes(kMaxMessageBytes + 1);
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxDescriptorsPerMessage * sizeof(int))];
  for (;;) {
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Status s = WaitFor(fd_, POLLIN, deadline); !s.ok()) return s;
      continue;
    }
    if (n < 0) return Status::Error("the handover channel: " + ErrnoText(errno));
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(fd);
      }
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        static_cast<size_t>(n) > kMaxMessageBytes) {
      CloseAll(fds);
      return Status::Error("a handover message is over its limits");
    }
    if (n == 0 && fds.empty()) return Status::Error("the other process closed the handover channel");
    bytes.resize(static_cast<size_t>(n));
    out->bytes = std::move(bytes);
    out->fds = std::move(fds);
    return Status::Ok();
  }
}

Status HandoverChannel::SendRecords(const std::vector<Record>& records, int64_t deadline) {
  MessageBuilder builder;
  for (const Record& r : records) {
    if (Status s = builder.Add(r); !s.ok()) return s;
  }
  for (const Message& m : builder.Finish()) {
    if (Status s = Send(m, deadline); !s.ok()) return s;
  }
  return Status::Ok();
}

Status HandoverChannel::ReceiveRecords(int64_t deadline, std::vector<Record>* out) {
  Message m;
  if (Status s = Receive(deadline, &m); !s.ok()) return s;
  if (Status s = Decode(m, out); !s.ok()) {
    CloseAll(m.fds);
    return s;
  }
  return Status::Ok();
}

}  // namespace zelvar::upgrade
