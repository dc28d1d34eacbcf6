// Proxy: one running relay on one bind port. Client datagrams are wrapped
// and sent to the upstream from an upstream-facing socket of that client's
// own; the upstream's answers are unwrapped and sent back to the client
// from the listening socket.
//
// All datagram work of a proxy runs on one event-loop thread (epoll), so the
// number of threads does not grow with the clients: the listener, the
// client-packet and upstream-packet paths, every connection's reads, the
// sweeper and the heartbeat are handlers on that loop. Name resolution,
// which blocks, runs on a re-resolver thread of its own that hands new
// addresses to the loop.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "log/flood_limit.h"
#include "log/logger.h"
#include "metrics/proxy_stats.h"
#include "proxy/connection_table.h"
#include "proxy/idle_spin.h"
#include "proxy/udp_address.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::proxy {

// Kind of a datagram handed to the client-packet path.
using package_type = int64_t;
inline constexpr package_type kClientPacket = 0;
inline constexpr package_type kHeartbeatPacket = 1;

// The 32-bit marker that opens heartbeat and ACK datagrams.
inline constexpr uint32_t MagicSDP = 0xFFFF0001u;

class Proxy {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Resolves, opens the listening socket and starts the proxy's threads.
  // Every failure is logged; a proxy that cannot listen stays inert.
  void Start();
  // Stops relaying and closes every socket. Safe to call more than once.
  void Close();

  // Decodes an ACK packet (at least 16 bytes: MagicSDP, a non-zero ACK).
  static Status decodeAck(std::span<const uint8_t> packet, uint32_t* ack);
  // The 16-byte heartbeat for sequence number `seq` with ACK value `ack`.
  static void buildHeartbeat(uint32_t ack, uint32_t seq, std::string_view udprandkey,
                             uint8_t out[16]);

  // The proxy's counters, for any thread to read; they outlive the proxy.
  std::shared_ptr<const metrics::ProxyStats> Stats() const { return stats; }

  log::Logger Logger;
  int64_t BindPort = 0;
  std::string BindAddress;
  std::string UpstreamAddress;
  int64_t UpstreamPort = 0;
  bool Debug = false;
  int64_t BufferSize = 0;
  int64_t ConnTimeout = 0;  // nanoseconds; 0 or less: no idle closing
  int64_t ResolveTTL = 0;   // nanoseconds; 0 or less: no re-resolution
  std::string Udprandkey;
  int64_t vexloHeartbeatInterval = 0;  // nanoseconds; negative: no heartbeat

 private:
  friend Status GetProxy(bool, const log::Logger&, int64_t, std::string, std::string, int64_t,
                         int64_t, int64_t, int64_t, std::string_view, std::string_view,
                         std::string_view, std::string_view, std::string_view, int64_t,
                         std::unique_ptr<Proxy>*);
  Proxy() = default;

  // Event-loop thread body and its handlers.
  void run();
  int waitEvents(epoll_event* events);  // polls, then sleeps (see IdleSpin)
  void readLoop();  // listener readable
  void handleClientPacket(package_type packType, const UdpAddress& src,
                          std::span<const uint8_t> data, int64_t now);
  void clientConnectionReadLoop(ConnectionTable::Ref ref);  // upstream-facing socket readable
  void handlerUpstreamPackets();                            // flush answers to clients
  void connectUpstream(int fd);  // associates an upstream-facing socket with `upstream`
  void freeIdleSocketsLoop();                               // sweeper timer
  void heartbeatLoop();                                     // heartbeat timer
  void sendHeartbeat(uint32_t ack, int64_t now);
  void resolveUpstreamLoop();  // re-resolver thread body
  void closeConnection(uint32_t slot);
  void countDelivered(const msghdr& h);  // answers of one sent message
  void setUpstream(const UdpAddress& addr);  // loop thread
  void runPosted();
  void post(std::function<void()> task);

  int openUpstreamSocket(std::string* error);

  // Set by Start before the threads run, then owned by the loop thread.
  int listenerConn = -1;
  int listenerFamily = AF_INET;
  UdpAddress client;    // bind IP with port 0, for upstream-facing sockets
  UdpAddress upstream;  // current upstream; replaced by the re-resolver
  UdpAddress hbMockUpstreamAddr;

  std::unique_ptr<tarsk_encrypt::Encrypter> encrypter;
  std::atomic<uint32_t> seqId{100};
  std::atomic<bool> closed{false};

  ConnectionTable connsMap;  // touched by the loop thread only

  std::shared_ptr<metrics::ProxyStats> stats;  // written as ProxyStats says
  log::FloodLimitedLog dialFailed;             // "upd proxy failed to dial"

  int epollFd = -1;
  int wakeFd = -1;
  int sweepTimerFd = -1;
  int heartbeatTimerFd = -1;
  std::thread loopThread;
  std::thread resolverThread;
  std::mutex postedMu;
  std::vector<std::function<void()>> posted;
  std::mutex resolverMu;
  std::condition_variable resolverCv;
  std::string upstreamText;  // the re-resolver's view of `upstream`
  bool stopping = false;     // loop thread only
  IdleSpin idleSpin;         // loop thread only

  // Batches of the datagram paths, reused for every round.
  struct Batch;
  std::unique_ptr<Batch> batch;
};

// Builds a proxy (not started). Fails when the key material does not make
// an Encrypter.
Status GetProxy(bool debug, const log::Logger& logger, int64_t bindPort, std::string bindAddress,
                std::string upstreamAddress, int64_t upstreamPort, int64_t bufferSize,
                int64_t connTimeout, int64_t resolveTTL, std::string_view aesKey,
                std::string_view aesIV, std::string_view crcKey, std::string_view crcMagic,
                std::string_view udprandKey, int64_t vexloHeartbeatInterval,
                std::unique_ptr<Proxy>* out);

}  // namespace zelvar::proxy
