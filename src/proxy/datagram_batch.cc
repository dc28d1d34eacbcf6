#include "proxy/datagram_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/clock.h"
#include "net/send_pool.h"
#include "net/sockets.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::proxy {
namespace {

// Limits of one segmented send: the kernel's segment count, and a total
// that keeps the IP datagram it builds under 64 KiB.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 60000;
// Answers read from one socket in one call.
constexpr int kMaxAnswerRead = 64;
// Fewer free answer slots than this: queued answers leave first.
constexpr int kMinFreeAnswerSlots = 8;
// The segment size's control message, last of an answer's.
constexpr size_t kSegmentControlLen = CMSG_SPACE(sizeof(uint16_t));
// An answer's source and segment size fit in a slot of the io_uring loop's
// send pool; larger control messages would be sent directly, one system
// call each.
static_assert(sizeof(net::PacketInfo) + kSegmentControlLen <= net::SendPool::kControlBytes);

// Ties each header to its own iovec, address and control slot. These pointers hold until Reserve
// next reassigns the vectors; the lengths are left at zero, because every read has to set them
// afresh.
template <typename Control>
void AimReceive(std::vector<mmsghdr>* msgs, std::vector<iovec>* iov,
                std::vector<sockaddr_storage>* from, std::vector<Control>* control) {
  for (size_t i = 0; i < msgs->size(); ++i) {
    msghdr& h = (*msgs)[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &(*from)[i];
    h.msg_iov = &(*iov)[i];
    h.msg_iovlen = 1;
    h.msg_control = &(*control)[i];
  }
}

// Fills up to `count` receive slots from `queue` as recvmmsg would fill
// them: payload cut to `len` (flagged MSG_TRUNC), source, control
// messages. A queued receive error is given on its own, after the
// datagrams before it.
template <typename Control>
int TakeQueued(net::ReceiveQueue* queue, int count, size_t len, mmsghdr* msgs, iovec* iov,
               sockaddr_storage* from, Control* control) {
  int n = 0;
  while (n < count && !queue->empty()) {
    const net::ReceiveQueue::Datagram& d = queue->Front();
    if (d.error != 0) {
      // The error stays at the front of the queue, so this call returns the datagrams already
      // taken and the next one starts with n at 0 and reports it.
      if (n > 0) break;
      errno = d.error;
      queue->Pop();
      return -1;
    }
    const auto k = static_cast<size_t>(n);
    msghdr& h = msgs[k].msg_hdr;
    const size_t copied = std::min(d.data.size(), len);
    if (copied > 0) std::memcpy(iov[k].iov_base, d.data.data(), copied);
    msgs[k].msg_len = static_cast<unsigned>(copied);
    // With `len` 1400, a queued datagram of 1500 bytes gives msg_len 1400 and MSG_TRUNC; one
    // already cut when it was queued keeps its flag even if it fits.
    h.msg_flags = d.truncated || d.data.size() > len ? MSG_TRUNC : 0;
    h.msg_namelen = static_cast<socklen_t>(std::min(d.from.size(), sizeof(sockaddr_storage)));
    std::memcpy(&from[k], d.from.data(), h.msg_namelen);
    h.msg_controllen = std::min(d.control.size(), sizeof(Control));
    if (h.msg_controllen > 0) std::memcpy(&control[k], d.control.data(), h.msg_controllen);
    queue->Pop();
    ++n;
  }
  // An empty queue looks like a non-blocking socket with nothing to read, so callers handle both
  // sources alike.
  if (n == 0) errno = EAGAIN;
  return n > 0 ? n : -1;
}

}  // namespace

void DatagramBatch::grow() {
  Flush();
  bufSize_ = wanted_;
  // About 512 KiB of client datagrams and 1 MiB of answers per round.
  inSlots_ = static_cast<int>(std::clamp<size_t>((512u << 10) / bufSize_, 8, kMaxClientSlots));
  downSlots_ = static_cast<int>(std::clamp<size_t>((1u << 20) / bufSize_, 16, 256));
  const auto in = static_cast<size_t>(inSlots_);
  const auto down = static_cast<size_t>(downSlots_);

  inBuf_.reset(new uint8_t[bufSize_ * in]);
  inMsgs_.assign(in, mmsghdr{});
  inIov_.assign(in, iovec{});
  inAddr_.assign(in, sockaddr_storage{});
  inControl_.assign(in, ReceiveControl{});
  for (size_t i = 0; i < in; ++i) inIov_[i].iov_base = inBuf_.get() + i * bufSize_;
  AimReceive(&inMsgs_, &inIov_, &inAddr_, &inControl_);

  downBuf_.reset(new uint8_t[bufSize_ * down]);
  downBufUsed_ = 0;
  rxMsgs_.assign(down, mmsghdr{});
  rxIov_.assign(down, iovec{});
  rxFrom_.assign(down, sockaddr_storage{});
  rxControl_.assign(down, ReceiveControl{});
  AimReceive(&rxMsgs_, &rxIov_, &rxFrom_, &rxControl_);

  downMsgs_.assign(down, mmsghdr{});
  downPath_.assign(down, nullptr);
  downIov_.assign(down, iovec{});
  downArrival_.assign(down, kNoArrival);
  downAddr_.assign(down, sockaddr_storage{});
  downControl_.assign(down, SendControl{});
}

void DatagramBatch::growWrap() {
  wrap_.reset(new uint8_t[tarsk_encrypt::Encrypter::MaxWrappedSize(wanted_)]);
  wrapSize_ = wanted_;
}

int DatagramBatch::ReceiveClients(int fd, size_t max_len, net::ReceiveQueue* queue) {
  if (bufSize_ < wanted_) grow();
  const size_t len = std::min(max_len, bufSize_);
  for (int i = 0; i < inSlots_; ++i) {
    msghdr& h = inMsgs_[static_cast<size_t>(i)].msg_hdr;
    inIov_[static_cast<size_t>(i)].iov_len = len;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_controllen = sizeof(ReceiveControl);
  }
  if (queue != nullptr) {
    return TakeQueued(queue, inSlots_, len, inMsgs_.data(), inIov_.data(), inAddr_.data(),
                      inControl_.data());
  }
  return recvmmsg(fd, inMsgs_.data(), static_cast<unsigned>(inSlots_), MSG_DONTWAIT, nullptr);
}

// The view is into the slot itself and holds only until the next ReceiveClients or a Reserve that
// grows the buffers.
std::span<const uint8_t> DatagramBatch::ClientData(int i) const {
  const auto k = static_cast<size_t>(i);
  return {static_cast<const uint8_t*>(inIov_[k].iov_base), inMsgs_[k].msg_len};
}

bool DatagramBatch::ClientTruncated(int i) const {
  return (inMsgs_[static_cast<size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

const sockaddr* DatagramBatch::ClientFrom(int i) const {
  return reinterpret_cast<const sockaddr*>(&inAddr_[static_cast<size_t>(i)]);
}

socklen_t DatagramBatch::ClientFromLen(int i) const {
  return inMsgs_[static_cast<size_t>(i)].msg_hdr.msg_namelen;
}

// The kernel stamps each queued datagram with the socket's drop total at
// that moment, so the newest that carries one tells the latest total.
// Before the first drop no datagram carries one, and this is one test of
// msg_controllen per datagram (where arrival times are reported, a look at
// one control message).
bool DatagramBatch::NewestDrops(const std::vector<mmsghdr>& msgs, int n, uint32_t* total) {
  for (int i = n - 1; i >= 0; --i) {
    const msghdr& h = msgs[static_cast<size_t>(i)].msg_hdr;
    if (h.msg_controllen != 0 && net::DropsReported(h, total)) return true;
  }
  return false;
}

bool DatagramBatch::ClientDrops(int n, uint32_t* total) const {
  return NewestDrops(inMsgs_, n, total);
}

bool DatagramBatch::ClientArrival(int i, int64_t* realtime_ns) const {
  return net::ArrivalReported(inMsgs_[static_cast<size_t>(i)].msg_hdr, realtime_ns);
}

net::LocalAddress DatagramBatch::ClientSentTo(int i) const {
  return net::DestinationOf(inMsgs_[static_cast<size_t>(i)].msg_hdr);
}

bool DatagramBatch::AnswerArrival(int i, int64_t* realtime_ns) const {
  return net::ArrivalReported(rxMsgs_[static_cast<size_t>(i)].msg_hdr, realtime_ns);
}

int DatagramBatch::ReceiveAnswers(int fd, size_t max_len, net::ReceiveQueue* queue) {
  if (bufSize_ < wanted_) grow();
  if (downSlots_ - downBufUsed_ < kMinFreeAnswerSlots) Flush();
  const int room = std::min(downSlots_ - downBufUsed_, kMaxAnswerRead);
  lastRoom_ = room;
  const size_t len = std::min(max_len, bufSize_);
  for (int i = 0; i < room; ++i) {
    const auto k = static_cast<size_t>(i);
    rxIov_[k].iov_base = downBuf_.get() + static_cast<size_t>(downBufUsed_ + i) * bufSize_;
    rxIov_[k].iov_len = len;
    rxMsgs_[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    rxMsgs_[k].msg_hdr.msg_controllen = sizeof(ReceiveControl);
  }
  const int n = queue != nullptr
                    ? TakeQueued(queue, room, len, rxMsgs_.data(), rxIov_.data(),
                                 rxFrom_.data(), rxControl_.data())
                    : recvmmsg(fd, rxMsgs_.data(), static_cast<unsigned>(room), MSG_DONTWAIT,
                               nullptr);
  if (n > 0) downBufUsed_ += n;
  return n;
}

std::span<uint8_t> DatagramBatch::AnswerData(int i) {
  const auto k = static_cast<size_t>(i);
  return {static_cast<uint8_t*>(rxIov_[k].iov_base), rxMsgs_[k].msg_len};
}

bool DatagramBatch::AnswerTruncated(int i) const {
  return (rxMsgs_[static_cast<size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

const sockaddr* DatagramBatch::AnswerFrom(int i) const {
  return reinterpret_cast<const sockaddr*>(&rxFrom_[static_cast<size_t>(i)]);
}

socklen_t DatagramBatch::AnswerFromLen(int i) const {
  return rxMsgs_[static_cast<size_t>(i)].msg_hdr.msg_namelen;
}

bool DatagramBatch::AnswerDrops(int n, uint32_t* total) const {
  return NewestDrops(rxMsgs_, n, total);
}

bool DatagramBatch::JoinGroup(AnswerPath* path, uint64_t conn, size_t len) {
  if (groupPath_ != path || groupConn_ != conn || len == 0 || len > groupSegment_ ||
      groupBytes_ + len > kMaxGsoBytes) {
    return false;
  }
  const auto last = static_cast<size_t>(downCount_ - 1);
  msghdr& h = downMsgs_[last].msg_hdr;
  if (h.msg_iovlen >= kMaxGsoSegments) return false;
  if (++h.msg_iovlen == 2) {
    // After the source, where there is one.
    SendControl& c = downControl_[last];
    auto* seg = reinterpret_cast<cmsghdr*>(c.bytes + h.msg_controllen);
    seg->cmsg_level = SOL_UDP;
    seg->cmsg_type = UDP_SEGMENT;
    seg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(groupSegment_);
    std::memcpy(CMSG_DATA(seg), &segment, sizeof segment);
    h.msg_control = &c;
    h.msg_controllen += kSegmentControlLen;
  }
  groupBytes_ += len;
  if (len < groupSegment_) groupConn_ = 0;  // a shorter one ends the group
  return true;
}

void DatagramBatch::QueueAnswer(AnswerPath* path, uint64_t conn,
                                std::span<const uint8_t> payload, const sockaddr* to,
                                socklen_t to_len, const net::LocalAddress& from,
                                int64_t arrived) {
  // Answers come from a receive, which made the buffers; one made
  // elsewhere may be the first use.
  if (bufSize_ < wanted_) grow();
  if (downIovs_ == downSlots_ || downCount_ == downSlots_) Flush();
  downArrival_[static_cast<size_t>(downIovs_)] = arrived;
  iovec& iov = downIov_[static_cast<size_t>(downIovs_++)];
  iov = {const_cast<uint8_t*>(payload.data()), payload.size()};
  if (JoinGroup(path, conn, payload.size())) return;

  const auto k = static_cast<size_t>(downCount_++);
  msghdr& h = downMsgs_[k].msg_hdr;
  h = msghdr{};
  std::memcpy(&downAddr_[k], to, std::min<size_t>(to_len, sizeof(sockaddr_storage)));
  h.msg_name = &downAddr_[k];
  h.msg_namelen = to_len;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  if (!from.empty()) {
    h.msg_control = &downControl_[k];
    h.msg_controllen = net::WriteSource(from, &downControl_[k].align);
  }
  downPath_[k] = path;
  const bool groupable = path->gso && !payload.empty() && payload.size() < path->gsoTooLong;
  groupPath_ = path;
  groupConn_ = groupable ? conn : 0;
  groupSegment_ = payload.size();
  groupBytes_ = payload.size();
}

void DatagramBatch::RecordDelays() {
  int64_t sentAt = kNoArrival;  // read once, with the first stamped answer
  for (int k = 0; k < downCount_; ++k) {
    const msghdr& h = downMsgs_[static_cast<size_t>(k)].msg_hdr;
    metrics::ProxyStats* stats = downPath_[static_cast<size_t>(k)]->stats;
    if (stats == nullptr) continue;
    const auto first = static_cast<size_t>(h.msg_iov - downIov_.data());
    for (size_t j = first; j < first + h.msg_iovlen; ++j) {
      if (downArrival_[j] == kNoArrival) continue;
      if (sentAt == kNoArrival) sentAt = net::RealtimeNanos();
      stats->Latency().upstream_to_client_delay_seconds.Record(sentAt - downArrival_[j]);
    }
  }
}

void DatagramBatch::Flush() {
  RecordDelays();
  // Consecutive messages of one proxy leave in one sendmmsg.
  int first = 0;
  while (first < downCount_) {
    AnswerPath* path = downPath_[static_cast<size_t>(first)];
    int end = first + 1;
    while (end < downCount_ && downPath_[static_cast<size_t>(end)] == path) ++end;
    SendRun(path, first, end - first);
    first = end;
  }
  downCount_ = 0;
  downIovs_ = 0;
  downBufUsed_ = 0;
  groupPath_ = nullptr;
  groupConn_ = 0;
}

// Each iovec is one datagram to the client, so a group of three counts as three answers.
void DatagramBatch::CountDelivered(AnswerPath* path, const msghdr& h) {
  if (path->stats == nullptr) return;
  size_t bytes = 0;
  for (size_t i = 0; i < h.msg_iovlen; ++i) bytes += h.msg_iov[i].iov_len;
  path->stats->client_answers_sent.Add(h.msg_iovlen);
  path->stats->client_answer_sent_bytes.Add(bytes);
}

// The control bytes of a segmented send ahead of its segment size: its
// source, where it has one.
size_t DatagramBatch::SourceLength(const msghdr& h) {
  return h.msg_controllen > kSegmentControlLen ? h.msg_controllen - kSegmentControlLen : 0;
}

void DatagramBatch::AnswerSent(AnswerPath* path, const msghdr& h, ssize_t result) {
  if (result >= 0) {
    CountDelivered(path, h);
    return;
  }
  // A failed send loses that message only; a refused segmented send goes
  // out again as separate datagrams.
  const int err = static_cast<int>(-result);
  if (h.msg_iovlen <= 1) {
    if (path->stats != nullptr) path->stats->client_send_errors.Add(h.msg_iovlen);
    return;
  }
  if (err == EINVAL || err == EMSGSIZE) {
    path->gsoTooLong = std::min(path->gsoTooLong, h.msg_iov[0].iov_len);
  } else if (err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) {
    path->gso = false;  // no segmentation on this system or device
  }
  msghdr one = h;
  one.msg_controllen = SourceLength(h);  // each from the group's source
  if (one.msg_controllen == 0) one.msg_control = nullptr;
  one.msg_iovlen = 1;
  for (size_t i = 0; i < h.msg_iovlen; ++i) {
    one.msg_iov = &h.msg_iov[i];
    ssize_t one_sent;
    do {
      one_sent = ::sendmsg(path->fd, &one, 0);
    } while (one_sent < 0 && errno == EINTR);
    if (one_sent >= 0) {
      CountDelivered(path, one);
    } else if (path->stats != nullptr) {
      path->stats->client_send_errors.Add(1);
    }
  }
}

// Without a loop: the outcome of sendmmsg straight to AnswerSent.
class DatagramBatch::DirectReport final : public net::SendReport {
 public:
  DirectReport(AnswerPath* path, mmsghdr* msgs) : path_(path), msgs_(msgs) {}

  void Sent(size_t first, size_t count) override {
    for (size_t k = first; k < first + count; ++k) {
      // sendmmsg stores the bytes sent in msg_len, which serves as the non-negative result.
      // Indexes count from the start of the run, as msgs_ does.
      AnswerSent(path_, msgs_[k].msg_hdr, msgs_[k].msg_len);
    }
  }
  void Failed(size_t index, int err) override { AnswerSent(path_, msgs_[index].msg_hdr, -err); }

 private:
  AnswerPath* const path_;
  mmsghdr* const msgs_;
};

// With a loop, the outcome comes back through the watch token; without one, the report is used up
// before this returns. Either way Flush marks the slots free right afterwards.
void DatagramBatch::SendRun(AnswerPath* path, int first, int count) {
  mmsghdr* msgs = downMsgs_.data() + first;
  if (loop_ != nullptr) {
    loop_->SendMessages(path->fd, path->watch, msgs, static_cast<size_t>(count));
    return;
  }
  DirectReport report(path, msgs);
  net::SendAll(path->fd, msgs, static_cast<size_t>(count), &report);
}

}  // namespace zelvar::proxy
