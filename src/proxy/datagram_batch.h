// DatagramBatch: the receive and send arrays of one event loop, shared by
// every proxy on it and reused for every round: client datagrams read from
// a listening socket (recvmmsg), the buffer a datagram is wrapped into,
// answers read from upstream-facing sockets, and the queue of unwrapped
// answers that leave through their proxies' listening sockets (through the
// loop: sendmmsg on epoll, queued on io_uring).
//
// Loop thread only. Buffers are allocated once per loop and not filled
// with zeros, so pages the traffic never reaches cost no memory.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "metrics/proxy_stats.h"
#include "net/event_loop.h"
#include "net/packet_info.h"
#include "net/receive_queue.h"

namespace zelvar::proxy {

// How one proxy's answers leave: its listening socket, and whether that
// socket's route takes segmented sends (UDP GSO). Owned by the proxy.
struct AnswerPath {
  int fd = -1;
  net::EventLoop::Token watch = 0;  // the socket's watch: its sends' outcome reaches its handler
  int family = AF_INET;
  // Turned off for good when the kernel or the device cannot segment; after
  // a route refused a segment size, answers of `gsoTooLong` bytes or more
  // are not grouped.
  bool gso = true;
  size_t gsoTooLong = 65536;
  // A wildcard listener: the kernel reports each client datagram's
  // destination (net::ReportDestination), and answers leave from it.
  bool packetInfo = false;
  // Where answers delivered and failed sends are counted; the proxy's own.
  metrics::ProxyStats* stats = nullptr;
};

class DatagramBatch {
 public:
  // Answers leave through `loop` (EventLoop::SendMessages), whose
  // handlers pass each outcome to AnswerSent; without a loop they are sent
  // here, and the outcome goes straight to AnswerSent.
  explicit DatagramBatch(net::EventLoop* loop = nullptr) : loop_(loop) {}
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Client datagrams read in one batch at most.
  static constexpr int kMaxClientSlots = 64;
  // An arrival time for a datagram the socket did not stamp.
  static constexpr int64_t kNoArrival = INT64_MIN;

  // Makes every slot hold at least `buffer_size` bytes. Grows only, and
  // only once a datagram is received, wrapped or queued, so that a loop
  // whose proxies stay idle holds no buffers; sends the queued answers
  // first when it has to reallocate.
  void Reserve(size_t buffer_size) { wanted_ = std::max(wanted_, buffer_size); }

  // --- client datagrams, read from a listening socket ---
  // Reads up to one batch, each datagram cut to `max_len` bytes. Returns
  // the count, or -1 with errno set. With `queue` (the loop received the
  // socket's datagrams ahead), takes them from there instead, with the same
  // result; an empty queue is EAGAIN.
  int ReceiveClients(int fd, size_t max_len, net::ReceiveQueue* queue = nullptr);
  int clientSlots() const { return inSlots_; }
  std::span<const uint8_t> ClientData(int i) const;
  bool ClientTruncated(int i) const;  // longer than the slot: cut
  const sockaddr* ClientFrom(int i) const;
  socklen_t ClientFromLen(int i) const;
  // The listening socket's running total of kernel drops, as told by the
  // newest of the `n` datagrams last read that tells it (net::ReportDrops).
  bool ClientDrops(int n, uint32_t* total) const;
  // When datagram `i` reached the listening socket (system time, ns), where
  // the socket reports arrivals (net::ReportArrival).
  bool ClientArrival(int i, int64_t* realtime_ns) const;
  // The local address datagram `i` was sent to, where the listening socket
  // reports it (AnswerPath::packetInfo); empty otherwise.
  net::LocalAddress ClientSentTo(int i) const;

  // Where a datagram is wrapped before it leaves; large enough for the
  // wrapped form of any datagram of the reserved size.
  uint8_t* wrapBuffer() {
    if (wrapSize_ < wanted_) growWrap();
    return wrap_.get();
  }

  // --- answers, read from an upstream-facing socket ---
  // Reads up to one batch into free answer slots, each cut to `max_len`
  // bytes; sends queued answers first when few slots are left. Returns the
  // count, or -1 with errno set. `queue` as for ReceiveClients.
  int ReceiveAnswers(int fd, size_t max_len, net::ReceiveQueue* queue = nullptr);
  // Room of the last read: a read that filled it may have left more.
  int answerRoom() const { return lastRoom_; }
  std::span<uint8_t> AnswerData(int i);
  bool AnswerTruncated(int i) const;  // longer than the slot: cut
  const sockaddr* AnswerFrom(int i) const;
  socklen_t AnswerFromLen(int i) const;
  // As ClientDrops, for the socket of the last ReceiveAnswers.
  bool AnswerDrops(int n, uint32_t* total) const;
  // As ClientArrival, for answer `i` of the last ReceiveAnswers.
  bool AnswerArrival(int i, int64_t* realtime_ns) const;

  // Queues `payload` (inside an answer slot of the last read) for `to`
  // through `path`, from local address `from` (empty: the route picks).
  // `conn` names the client: consecutive answers to one client of one size
  // (the last may be shorter) leave as one segmented send, one pass
  // through the sending stack instead of one per datagram, and the client
  // still receives separate datagrams, all from the source of the first
  // (a client's source changes only with its own datagrams, which the
  // listener reads after the queue has left). `arrived`: the answer's
  // arrival time (system time, ns) for the path's delay histogram, or
  // kNoArrival.
  void QueueAnswer(AnswerPath* path, uint64_t conn, std::span<const uint8_t> payload,
                   const sockaddr* to, socklen_t to_len, const net::LocalAddress& from,
                   int64_t arrived = kNoArrival);

  // Sends every queued answer; a failed send loses that answer only. The
  // answers' delays end here, at one clock reading for all of them.
  void Flush();
  bool empty() const { return downCount_ == 0; }

  // What became of one message of answers sent through `path` (`result`:
  // bytes sent or -errno): counted as delivered, or as failed; a segmented
  // send the route refused goes out again as separate datagrams.
  static void AnswerSent(AnswerPath* path, const msghdr& msg, ssize_t result);

 private:
  class DirectReport;
  // Room for the control messages a receive may carry: the drop count, the
  // arrival time and the destination.
  union ReceiveControl {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec)) +
               sizeof(net::PacketInfo)];
  };
  static bool NewestDrops(const std::vector<mmsghdr>& msgs, int n, uint32_t* total);

  // To the reserved size, before a receive or a wrap.
  void grow();
  void growWrap();
  bool JoinGroup(AnswerPath* path, uint64_t conn, size_t len);
  void SendRun(AnswerPath* path, int first, int count);
  static void CountDelivered(AnswerPath* path, const msghdr& h);
  void RecordDelays();
  static size_t SourceLength(const msghdr& h);

  net::EventLoop* const loop_;
  size_t wanted_ = 0;  // what Reserve asked for
  size_t bufSize_ = 0;
  int inSlots_ = 0;
  int downSlots_ = 0;

  std::unique_ptr<uint8_t[]> inBuf_;
  std::vector<mmsghdr> inMsgs_;
  std::vector<iovec> inIov_;
  std::vector<sockaddr_storage> inAddr_;
  std::vector<ReceiveControl> inControl_;

  std::unique_ptr<uint8_t[]> wrap_;
  size_t wrapSize_ = 0;  // the datagram size wrap_ is made for

  // Answers land in downBuf_ slots; queued messages point into them.
  std::unique_ptr<uint8_t[]> downBuf_;
  int downBufUsed_ = 0;
  int lastRoom_ = 0;
  std::vector<mmsghdr> rxMsgs_;
  std::vector<iovec> rxIov_;
  std::vector<sockaddr_storage> rxFrom_;
  std::vector<ReceiveControl> rxControl_;

  // An answer's control messages: its source, where it has one, then the
  // segment size of a group.
  union SendControl {
    cmsghdr align;
    unsigned char bytes[sizeof(net::PacketInfo) + CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<mmsghdr> downMsgs_;
  std::vector<AnswerPath*> downPath_;
  std::vector<iovec> downIov_;
  std::vector<int64_t> downArrival_;  // of each payload in downIov_
  std::vector<sockaddr_storage> downAddr_;
  std::vector<SendControl> downControl_;
  int downCount_ = 0;  // messages queued
  int downIovs_ = 0;   // payloads queued
  AnswerPath* groupPath_ = nullptr;
  uint64_t groupConn_ = 0;  // client of the last message; 0: no group open
  size_t groupSegment_ = 0;
  size_t groupBytes_ = 0;
};

}  // namespace zelvar::proxy
