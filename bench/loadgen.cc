// zelvar-loadgen: a UDP load generator for loopback relays, closed loop by
// default and open loop with --rate.
//
// N clients, each with its own socket bound to the loopback address (so its
// own source port; with --sources K spread over K loopback addresses from
// 127.1.0.1 on, as clients of many hosts are, for a relay that spreads its
// clients by address), keep W datagrams of S bytes in flight towards one target,
// or spread over P consecutive target ports (client i loads port + i % P).
// With --clients-per-socket C, up to C clients of different source addresses
// share one socket and port: each datagram names its client's address as its
// source (IP_PKTINFO), and one recvmmsg or sendmmsg serves all of them. The
// relay still sees one address and port per client; the generator spends far
// fewer system calls per datagram, so that on a machine of a few CPUs it is
// not what limits a relay served by many.
// Every answer is matched by the client, slot, sequence number and send time
// embedded in the payload, and the slot is refilled at once; a datagram that
// is not answered within the timeout counts as lost and its slot is refilled,
// so a loss never stalls a client. After a warm-up the generator measures a
// window: round trips per second, round-trip time percentiles, losses, and
// the CPU time and resident memory of the processes named with --pid, read
// from /proc at the window's start and end (several --pid of one name are
// summed: a relay of several processes). Each thread (--threads T) runs one
// epoll loop over a share of the clients, with recvmmsg/sendmmsg, so that
// the generator is not what limits a relay on many CPUs; the report gives
// the generator's own CPU over the window and its busiest thread's, so a
// saturated generator shows as such.
//
// Open loop (--rate HZ) is how game clients send: each client sends one
// datagram every 1/HZ seconds whatever comes back, the clients' sends spread
// evenly over the period. An answer counts when it returns within the
// timeout; every datagram sent in the window that did not is lost. The
// generator also reports how far its sends fell behind their schedule, so
// a run where it could not keep up shows as such. Its latencies run from
// the send to the answer's arrival in the client's socket (the kernel's
// receive time stamp, wall clock on both ends), as a game client would see
// them: the generator's own delay in reading answers does not count. Each
// client's longest wait between two consecutive answers of the window is
// its gap (a freeze as a player sees it); the report gives the gaps'
// percentiles over the clients and the longest, and with --gap-slot the
// same for each slot of the window, so that a pause at a known moment
// (a live upgrade) shows apart from the rest.
//
// The result is one JSON object on standard output.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_addr.h"
#include "net/clock.h"
#include "net/sockets.h"
#include "proc_stat.h"

namespace {

using zelvar::bench::LoopbackAddr;
using zelvar::bench::ProcSample;

// Payload layout (host byte order: only this program reads it back):
//   0 magic u32 | 4 client u32 | 8 slot u32 | 12 size u32 | 16 seq u64 |
//   24 send time u64 (ns) | 32.. filler pattern, checked on return
constexpr uint32_t kMagic = 0x7a6c6762;
constexpr size_t kHeaderSize = 32;
constexpr size_t kMaxSize = 65507;
constexpr int kMaxBatch = 64;
constexpr int64_t kSweepIntervalNs = 5'000'000;
constexpr long kMaxThreads = 64;
constexpr long kMaxSources = 60000;
constexpr long kMaxPerSocket = 1024;
constexpr uint32_t kFirstSource = 0x7f010001;  // 127.1.0.1: 60,000 more stay within 127.1.0.0/16

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of the calling thread.
int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(int64_t monotonic_ns) {
  const timespec ts{static_cast<time_t>(monotonic_ns / 1'000'000'000),
                    static_cast<long>(monotonic_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

struct Options {
  std::string target_text;
  LoopbackAddr target;
  long clients = 1;
  long threads = 1;
  long sources = 1;  // source addresses; 1: 127.0.0.1 (or ::1)
  long per_socket = 1;  // clients that share one socket (of different addresses)
  long ports = 1;
  long window = 1;
  long size = 64;
  double warmup_s = 1;
  double duration_s = 3;
  double timeout_ms = 500;
  double ramp_s = -1;  // below zero: half the warm-up
  double rate_hz = 0;  // per client; 0: closed loop
  double min_sleep_us = 0;  // open loop: the shortest sleep between rounds of sends
  double gap_slot_ms = 0;   // open loop: the window's slots for the gaps (0: none)
  bool require_all = false;
  struct Watched {
    std::string name;
    pid_t pid;
  };
  std::vector<Watched> pids;
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: zelvar-loadgen --target IP:PORT [options]\n"
      "  --target IP:PORT   loopback address to load (127.0.0.0/8 or [::1])\n"
      "  --clients N        client sockets, each with its own source port (default 1)\n"
      "  --threads T        sending and receiving threads, each with its own share of\n"
      "                     the clients, 1..64 and at most the clients (default 1)\n"
      "  --sources K        spread the clients over K source addresses from 127.1.0.1 on\n"
      "                     (IPv4, 1..60000; default 1: all from 127.0.0.1 or ::1)\n"
      "  --clients-per-socket C  up to C clients share a socket and its port, each\n"
      "                     sending from its own address (1..1024 and at most --sources;\n"
      "                     default 1: a connected socket per client)\n"
      "  --ports P          spread the clients over P target ports from PORT on (default 1)\n"
      "  --window W         datagrams in flight per client (default 1)\n"
      "  --size S           payload bytes, at least 32 (default 64)\n"
      "  --warmup SEC       warm-up before the measured window (default 1)\n"
      "  --duration SEC     measured window (default 3)\n"
      "  --timeout MS       an unanswered datagram is lost and replaced after this (default 500)\n"
      "  --ramp SEC         spread the clients' first datagrams over this time\n"
      "                     (default: half the warm-up)\n"
      "  --pid NAME:PID     sample CPU and memory of this process over the window\n"
      "                     (may be given several times)\n"
      "  --rate HZ          open loop: each client sends HZ datagrams a second whatever\n"
      "                     comes back (--window and --ramp do not apply)\n"
      "  --min-sleep US     open loop: sleep at least US microseconds between rounds of\n"
      "                     sends, sending what fell due meanwhile together; fewer\n"
      "                     wake-ups per thread at high rates, up to US of lag (default 0)\n"
      "  --gap-slot MS      open loop: also report the gaps per MS-millisecond slot of\n"
      "                     the window, each gap in the slot where it ended (10..60000;\n"
      "                     default 0: over the whole window only)\n"
      "  --require-all      exit with status 3 unless every client got an answer\n"
      "Prints one JSON object with the results on standard output.\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelvar-loadgen: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--target") {
      o->target_text = value();
    } else if (arg == "--clients") {
      o->clients = std::strtol(value(), nullptr, 10);
    } else if (arg == "--threads") {
      o->threads = std::strtol(value(), nullptr, 10);
    } else if (arg == "--sources") {
      o->sources = std::strtol(value(), nullptr, 10);
    } else if (arg == "--clients-per-socket") {
      o->per_socket = std::strtol(value(), nullptr, 10);
    } else if (arg == "--ports") {
      o->ports = std::strtol(value(), nullptr, 10);
    } else if (arg == "--window") {
      o->window = std::strtol(value(), nullptr, 10);
    } else if (arg == "--size") {
      o->size = std::strtol(value(), nullptr, 10);
    } else if (arg == "--warmup") {
      o->warmup_s = std::strtod(value(), nullptr);
    } else if (arg == "--duration") {
      o->duration_s = std::strtod(value(), nullptr);
    } else if (arg == "--timeout") {
      o->timeout_ms = std::strtod(value(), nullptr);
    } else if (arg == "--ramp") {
      o->ramp_s = std::strtod(value(), nullptr);
    } else if (arg == "--gap-slot") {
      o->gap_slot_ms = std::strtod(value(), nullptr);
    } else if (arg == "--min-sleep") {
      o->min_sleep_us = std::strtod(value(), nullptr);
    } else if (arg == "--rate") {
      o->rate_hz = std::strtod(value(), nullptr);
    } else if (arg == "--require-all") {
      o->require_all = true;
    } else if (arg == "--pid") {
      std::string v = value();
      size_t colon = v.rfind(':');
      std::string name = colon == std::string::npos ? "proc" : v.substr(0, colon);
      long pid = std::strtol(v.c_str() + (colon == std::string::npos ? 0 : colon + 1), nullptr, 10);
      if (pid <= 0 || name.empty()) {
        std::fprintf(stderr, "zelvar-loadgen: bad --pid %s\n", v.c_str());
        return false;
      }
      o->pids.push_back({name, static_cast<pid_t>(pid)});
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "zelvar-loadgen: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  std::string error;
  if (o->target_text.empty()) {
    std::fprintf(stderr, "zelvar-loadgen: --target is required\n");
    return false;
  }
  if (!zelvar::bench::ParseLoopbackAddr(o->target_text, &o->target, &error)) {
    std::fprintf(stderr, "zelvar-loadgen: --target: %s\n", error.c_str());
    return false;
  }
  // Bounds keep every loop and every allocation finite.
  const long first_port = o->target.family == AF_INET
                              ? ntohs(reinterpret_cast<const sockaddr_in*>(&o->target.addr)->sin_port)
                              : ntohs(reinterpret_cast<const sockaddr_in6*>(&o->target.addr)->sin6_port);
  if (o->ports < 1 || first_port + o->ports - 1 > 65535) {
    std::fprintf(stderr, "zelvar-loadgen: --ports: out of range\n");
    return false;
  }
  if (o->sources < 1 || o->sources > kMaxSources || (o->sources > 1 && o->target.family != AF_INET)) {
    std::fprintf(stderr, "zelvar-loadgen: --sources: 1..%ld, and above 1 only towards IPv4\n",
                 kMaxSources);
    return false;
  }
  if (o->per_socket < 1 || o->per_socket > kMaxPerSocket ||
      (o->per_socket > 1 && o->per_socket > o->sources)) {
    std::fprintf(stderr,
                 "zelvar-loadgen: --clients-per-socket: 1..%ld and at most --sources (the "
                 "clients of one socket need addresses of their own)\n",
                 kMaxPerSocket);
    return false;
  }
  if (o->clients < 1 || o->clients > 60000 || o->threads < 1 || o->threads > kMaxThreads ||
      o->threads > o->clients || o->window < 1 || o->window > kMaxBatch ||
      o->size < static_cast<long>(kHeaderSize) || o->size > static_cast<long>(kMaxSize) ||
      !(o->warmup_s >= 0 && o->warmup_s <= 600) || !(o->duration_s > 0 && o->duration_s <= 600) ||
      !(o->timeout_ms >= 1 && o->timeout_ms <= 60000) || !(o->ramp_s <= 600) ||
      !(o->rate_hz >= 0 && o->rate_hz <= 100000) ||
      !(o->min_sleep_us >= 0 && o->min_sleep_us <= 10000) ||
      !(o->gap_slot_ms == 0 || (o->gap_slot_ms >= 10 && o->gap_slot_ms <= 60000))) {
    std::fprintf(stderr,
                 "zelvar-loadgen: out of range (clients 1..60000, threads 1..%ld and at most "
                 "the clients, window 1..%d, size %zu..%zu, warmup 0..600, duration 0..600, "
                 "timeout 1..60000, rate 0..100000, min-sleep 0..10000)\n",
                 kMaxThreads, kMaxBatch, kHeaderSize, kMaxSize);
    return false;
  }
  if (o->ramp_s < 0) o->ramp_s = o->warmup_s / 2;
  if (o->rate_hz > 0) o->window = 1;
  return true;
}

bool RaiseFileLimit(long needed) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  rlim_t want = static_cast<rlim_t>(needed);
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) lim.rlim_max = want;  // allowed for a privileged user only
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

struct Slot {
  uint64_t seq = 0;
  int64_t sent_ns = 0;
  bool in_flight = false;
  bool in_window = false;  // sent during the measured window
};

struct Client {
  uint32_t sock = 0;  // index of its socket among the thread's
  // A shared socket's: the client's own source address and its target.
  in_addr source{};
  sockaddr_in target{};
  uint64_t next_seq = 1;
  uint64_t answers = 0;
  uint64_t window_answers = 0;
  // Open loop: the arrival of its latest answer of the window (wall clock)
  // and the longest wait between two consecutive ones, what a player sees
  // as a freeze.
  int64_t last_answer_ns = 0;
  int64_t longest_gap_ns = 0;
};

enum class Phase { kWarmup, kMeasure, kDrain };

// When every thread changes phase (monotonic clock), the same for all.
struct Timing {
  int64_t start_ns = 0;
  int64_t measure_at = 0;
  int64_t measure_wall_ns = 0;  // measure_at on the wall clock, which answers are stamped with
  int64_t drain_at = 0;
  int64_t end_at = 0;  // by then every datagram of the window is answered or lost
};

// What the main thread samples at the window's edges.
struct WindowSamples {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  std::vector<ProcSample> before, after;  // the processes named with --pid
  ProcSample self_before, self_after;     // this generator
};

// One thread's share of the run: clients [first, first + count), their
// sockets, slots and counts. The thread that calls Run() is the only one
// that touches it until Run() returns.
class LoadGen {
 public:
  LoadGen(const Options& o, size_t first, size_t count, size_t thread)
      : o_(o),
        first_(first),
        count_(count),
        size_(static_cast<size_t>(o.size)),
        window_(static_cast<size_t>(o.window)),
        timeout_ns_(static_cast<int64_t>(o.timeout_ms * 1e6)),
        open_loop_(o.rate_hz > 0),
        period_ns_(open_loop_ ? static_cast<int64_t>(1e9 / o.rate_hz) : 0),
        // Threads take turns within each period, so that all sends together
        // are as evenly spread as those of one thread.
        offset_ns_(open_loop_ ? static_cast<int64_t>(static_cast<double>(thread) * 1e9 /
                                                     o.rate_hz / static_cast<double>(o.clients))
                              : 0),
        shared_(o.per_socket > 1) {}
  ~LoadGen();

  // Opens the sockets and the epoll set; before any thread starts.
  bool Open();
  // The thread's loop through warm-up, window and drain; 0 on success.
  int Run(const Timing& timing);

  // Prints the JSON result of all threads together.
  static void Report(const std::vector<std::unique_ptr<LoadGen>>& gens, const WindowSamples& w);
  // Whether every client of every thread got an answer.
  static bool AllAnswered(const std::vector<std::unique_ptr<LoadGen>>& gens);

 private:
  bool OpenClients();
  int OpenSocket(const LoopbackAddr& local, const LoopbackAddr* target, size_t client);
  uint8_t* Queue(uint32_t c);
  void Flush();
  void SendSlots(uint32_t c, const uint32_t* slots, size_t count, int64_t now);
  int64_t SendDue(int64_t now);
  void Receive(uint32_t sock, int64_t now);
  bool OpenLoopAnswer(uint32_t c, const uint8_t* p, int64_t now);
  void Sweep(int64_t now);
  void StartClients(int64_t now);
  bool WindowInFlight() const;

  const Options& o_;
  const size_t first_;  // the run's index of this share's first client
  const size_t count_;
  const size_t size_;
  const size_t window_;
  const int64_t timeout_ns_;
  const bool open_loop_;
  const int64_t period_ns_;  // open loop: between two sends of one client
  const int64_t offset_ns_;  // open loop: this thread's turn within a period
  int ep_ = -1;
  uint64_t next_send_ = 0;   // open loop: index of the next send of all clients
  Phase phase_ = Phase::kWarmup;
  int64_t start_ns_ = 0;
  size_t started_ = 0;  // clients that have sent their first datagrams

  const bool shared_;  // clients share sockets (--clients-per-socket above 1)
  std::vector<int> fds_;
  std::vector<Client> clients_;
  std::vector<Slot> slots_;  // clients_.size() * window_
  std::vector<uint8_t> pattern_;
  // Datagrams queued for one socket, sent together (room for kMaxBatch).
  std::vector<uint8_t> send_buf_;
  int out_fd_ = -1;
  size_t out_count_ = 0;
  mmsghdr out_msgs_[kMaxBatch] = {};
  iovec out_iov_[kMaxBatch] = {};
  sockaddr_in out_names_[kMaxBatch] = {};
  alignas(cmsghdr) uint8_t out_control_[kMaxBatch][CMSG_SPACE(sizeof(in_pktinfo))] = {};
  std::vector<uint8_t> recv_buf_;
  std::vector<uint64_t> rtt_ns_;
  std::vector<uint64_t> lag_ns_;  // open loop: how late each send of the window left
  // Open loop: room for each answer's receive time stamp.
  alignas(cmsghdr) uint8_t control_[kMaxBatch][CMSG_SPACE(sizeof(timespec))] = {};
  int64_t cpu_window_ns_ = 0;  // this thread's CPU over the window
  // --gap-slot: each client's longest gap ending in each slot of the
  // window, microseconds (client-major).
  int64_t measure_wall_ns_ = 0;
  size_t slots_count_ = 0;
  std::vector<uint32_t> slot_gaps_us_;

  // Counts of the measured window.
  uint64_t sent_ = 0;
  uint64_t round_trips_ = 0;
  uint64_t lost_ = 0;
  uint64_t late_ = 0;
  uint64_t bad_ = 0;
  uint64_t send_errors_ = 0;
  uint64_t window_settled_ = 0;  // open loop: answers to the window's datagrams, late or not
  // Counts of the whole run.
  uint64_t timeouts_total_ = 0;
  uint64_t late_total_ = 0;
  uint64_t bad_total_ = 0;
};

// A socket bound to `local`, connected to `target` unless that is null;
// -1 after printing why not.
int LoadGen::OpenSocket(const LoopbackAddr& local, const LoopbackAddr* target, size_t client) {
  int fd = socket(o_.target.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "zelvar-loadgen: socket %zu: %s\n", client, std::strerror(errno));
    return -1;
  }
  fds_.push_back(fd);
  if (o_.rate_hz > 0) zelvar::net::ReportArrival(fd);  // answers' receive time stamps
  if (target == nullptr) zelvar::net::ForceBuffers(fd, 4 << 20);  // the answers of many clients
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local.addr), local.len) != 0 ||
      (target != nullptr &&
       connect(fd, reinterpret_cast<const sockaddr*>(&target->addr), target->len) != 0)) {
    std::fprintf(stderr, "zelvar-loadgen: bind/connect %zu: %s\n", client, std::strerror(errno));
    return -1;
  }
  return fd;
}

bool LoadGen::OpenClients() {
  LoopbackAddr local;
  std::string error;
  // A shared socket takes the answers to every client address on its port.
  zelvar::bench::ParseLoopbackAddr(
      o_.target.family == AF_INET ? (shared_ ? "0.0.0.0:0" : "127.0.0.1:0") : "[::1]:0", &local,
      &error);
  if (shared_) local.len = sizeof(sockaddr_in);
  clients_.resize(count_);
  const auto per_socket = static_cast<size_t>(o_.per_socket);
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& client = clients_[i];
    LoopbackAddr target = o_.target;
    const auto port_offset = static_cast<uint16_t>((first_ + i) % static_cast<size_t>(o_.ports));
    if (target.family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&target.addr);
      sin->sin_port = htons(static_cast<uint16_t>(ntohs(sin->sin_port) + port_offset));
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&target.addr);
      sin6->sin6_port = htons(static_cast<uint16_t>(ntohs(sin6->sin6_port) + port_offset));
    }
    const auto source = static_cast<uint32_t>((first_ + i) % static_cast<size_t>(o_.sources));
    if (shared_) {
      // The clients of one socket are consecutive, so their addresses differ.
      if (i % per_socket == 0 && OpenSocket(local, nullptr, first_ + i) < 0) return false;
      client.sock = static_cast<uint32_t>(fds_.size() - 1);
      client.source.s_addr = htonl(kFirstSource + source);
      std::memcpy(&client.target, &target.addr, sizeof client.target);
      continue;
    }
    // Connected: the kernel keeps answers from other senders away and each
    // send skips the route lookup.
    if (o_.sources > 1) {
      reinterpret_cast<sockaddr_in*>(&local.addr)->sin_addr.s_addr = htonl(kFirstSource + source);
    }
    if (OpenSocket(local, &target, first_ + i) < 0) return false;
    client.sock = static_cast<uint32_t>(fds_.size() - 1);
  }
  return true;
}

// The buffer of the next datagram of client `c`, queued for its socket; a
// full queue, or one for another socket, leaves first.
uint8_t* LoadGen::Queue(uint32_t c) {
  const Client& client = clients_[c];
  const int fd = fds_[client.sock];
  if (out_count_ == static_cast<size_t>(kMaxBatch) || (out_count_ > 0 && out_fd_ != fd)) Flush();
  out_fd_ = fd;
  const size_t i = out_count_++;
  uint8_t* p = send_buf_.data() + i * size_;
  out_iov_[i] = {p, size_};
  out_msgs_[i] = {};
  msghdr& h = out_msgs_[i].msg_hdr;
  h.msg_iov = &out_iov_[i];
  h.msg_iovlen = 1;
  if (shared_) {
    out_names_[i] = client.target;
    h.msg_name = &out_names_[i];
    h.msg_namelen = sizeof(sockaddr_in);
    auto* cm = reinterpret_cast<cmsghdr*>(out_control_[i]);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = client.source;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    h.msg_control = out_control_[i];
    h.msg_controllen = sizeof out_control_[i];
  }
  return p;
}

// Sends what is queued. A datagram that fails to leave stays in flight and
// is replaced after the timeout, like one lost on the way (ECONNREFUSED
// while the target is down, a full buffer); open loop counts it lost.
void LoadGen::Flush() {
  if (out_count_ == 0) return;
  struct Report final : zelvar::net::SendReport {
    explicit Report(LoadGen* owner) : gen(owner) {}
    void Sent(size_t, size_t) override {}
    void Failed(size_t, int) override {
      if (gen->phase_ == Phase::kMeasure) ++gen->send_errors_;
    }
    LoadGen* gen;
  } report(this);
  zelvar::net::SendAll(out_fd_, out_msgs_, out_count_, &report);
  out_count_ = 0;
}

// Queues a datagram for each of client `c`'s `slots`; the caller flushes.
void LoadGen::SendSlots(uint32_t c, const uint32_t* slots, size_t count, int64_t now) {
  Client& client = clients_[c];
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = Queue(c);
    Slot& slot = slots_[c * window_ + slots[i]];
    slot.seq = client.next_seq++;
    slot.sent_ns = now;
    slot.in_flight = true;
    slot.in_window = phase_ == Phase::kMeasure;
    if (slot.in_window) ++sent_;
    uint32_t size32 = static_cast<uint32_t>(size_);
    std::memcpy(p, &kMagic, 4);
    std::memcpy(p + 4, &c, 4);
    std::memcpy(p + 8, &slots[i], 4);
    std::memcpy(p + 12, &size32, 4);
    std::memcpy(p + 16, &slot.seq, 8);
    std::memcpy(p + 24, &now, 8);
  }
}

// Open loop: sends every datagram whose time has come and returns when the
// next one is due. Send k of all clients is due at k periods / clients
// after the start, client k % clients sending it, so the clients' sends
// spread evenly over each period. A generator that has fallen behind sends
// a bounded burst and returns to read answers before catching up.
int64_t LoadGen::SendDue(int64_t now) {
  constexpr int kMaxBurst = 256;
  const uint64_t n = clients_.size();
  const bool measuring = phase_ == Phase::kMeasure;
  const uint32_t in_window = measuring ? 1 : 0;
  const uint32_t size32 = static_cast<uint32_t>(size_);
  for (int burst = 0; burst < kMaxBurst; ++burst) {
    const int64_t due = start_ns_ + offset_ns_ +
                        static_cast<int64_t>(next_send_ * static_cast<uint64_t>(period_ns_) / n);
    if (due > now || phase_ == Phase::kDrain) {
      Flush();
      return due;
    }
    const auto c = static_cast<uint32_t>(next_send_ % n);
    ++next_send_;
    Client& client = clients_[c];
    uint8_t* p = Queue(c);
    const uint64_t seq = client.next_seq++;
    const int64_t t = NowNs();
    // The wall clock, which the kernel's receive time stamps use too.
    const int64_t stamp = zelvar::net::RealtimeNanos();
    std::memcpy(p, &kMagic, 4);
    std::memcpy(p + 4, &c, 4);
    std::memcpy(p + 8, &in_window, 4);
    std::memcpy(p + 12, &size32, 4);
    std::memcpy(p + 16, &seq, 8);
    std::memcpy(p + 24, &stamp, 8);
    if (measuring) {
      ++sent_;
      lag_ns_.push_back(static_cast<uint64_t>(t - due));
    }
  }
  Flush();
  return now;
}

// Open loop: takes one well-formed answer. Returns false for a malformed one.
// `now`: when the answer arrived, wall clock.
bool LoadGen::OpenLoopAnswer(uint32_t c, const uint8_t* p, int64_t now) {
  uint32_t magic = 0, cid = 0, in_window = 0, size32 = 0;
  int64_t sent = 0;
  std::memcpy(&magic, p, 4);
  std::memcpy(&cid, p + 4, 4);
  std::memcpy(&in_window, p + 8, 4);
  std::memcpy(&size32, p + 12, 4);
  std::memcpy(&sent, p + 24, 8);
  if (magic != kMagic || cid != c || in_window > 1 || size32 != size_ || sent > now ||
      std::memcmp(p + kHeaderSize, pattern_.data() + kHeaderSize, size_ - kHeaderSize) != 0) {
    return false;
  }
  Client& client = clients_[c];
  ++client.answers;
  if (in_window == 1) ++window_settled_;
  if (now - sent > timeout_ns_) {  // too late to count: the datagram is lost
    ++late_total_;
    if (in_window == 1) ++late_;
    return true;
  }
  if (in_window == 1) {
    ++client.window_answers;
    ++round_trips_;
    rtt_ns_.push_back(static_cast<uint64_t>(now - sent));
    if (client.last_answer_ns != 0) {
      const int64_t gap = now - client.last_answer_ns;
      client.longest_gap_ns = std::max(client.longest_gap_ns, gap);
      if (slots_count_ > 0 && now >= measure_wall_ns_ && gap > 0) {
        const auto slot = static_cast<size_t>(static_cast<double>(now - measure_wall_ns_) /
                                              (o_.gap_slot_ms * 1e6));
        if (slot < slots_count_) {
          uint32_t& best = slot_gaps_us_[c * slots_count_ + slot];
          best = std::max(best, static_cast<uint32_t>(std::min<int64_t>(gap / 1000, UINT32_MAX)));
        }
      }
    }
    client.last_answer_ns = std::max(client.last_answer_ns, now);
  }
  return true;
}

// Reads a batch of answers from socket `sock` and refills the slots they free.
void LoadGen::Receive(uint32_t sock, int64_t now) {
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  const size_t batch =
      shared_ ? static_cast<size_t>(kMaxBatch) : std::min<size_t>(kMaxBatch, window_ + 4);
  // Read one size larger than expected so a longer answer shows as bad.
  const size_t cap = size_ + 1;
  for (size_t i = 0; i < batch; ++i) {
    iov[i] = {recv_buf_.data() + i * cap, cap};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (open_loop_) {
      msgs[i].msg_hdr.msg_control = control_[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control_[i];
    }
  }
  int got = recvmmsg(fds_[sock], msgs, static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
  if (got <= 0) return;  // EAGAIN, or an ICMP error of the connected socket
  const bool measuring = phase_ == Phase::kMeasure;
  const int64_t read_at = open_loop_ ? zelvar::net::RealtimeNanos() : 0;
  for (int i = 0; i < got; ++i) {
    const uint8_t* p = recv_buf_.data() + static_cast<size_t>(i) * cap;
    // The client an answer is for: the one its payload names, if that client
    // uses this socket.
    uint32_t c = 0;
    if (msgs[i].msg_len >= 8) std::memcpy(&c, p + 4, 4);
    if (c >= clients_.size() || clients_[c].sock != sock) {
      ++bad_total_;
      if (measuring) ++bad_;
      continue;
    }
    if (open_loop_) {
      int64_t arrived;
      if (!zelvar::net::ArrivalReported(msgs[i].msg_hdr, &arrived)) arrived = read_at;
      if (msgs[i].msg_len != size_ || !OpenLoopAnswer(c, p, arrived)) {
        ++bad_total_;
        if (measuring) ++bad_;
      }
      continue;
    }
    uint32_t magic = 0, cid = 0, sid = 0, size32 = 0;
    uint64_t seq = 0;
    int64_t sent = 0;
    bool ok = msgs[i].msg_len == size_;
    if (ok) {
      std::memcpy(&magic, p, 4);
      std::memcpy(&cid, p + 4, 4);
      std::memcpy(&sid, p + 8, 4);
      std::memcpy(&size32, p + 12, 4);
      std::memcpy(&seq, p + 16, 8);
      std::memcpy(&sent, p + 24, 8);
      ok = magic == kMagic && cid == c && sid < window_ && size32 == size_ &&
           std::memcmp(p + kHeaderSize, pattern_.data() + kHeaderSize, size_ - kHeaderSize) == 0;
    }
    if (!ok) {
      ++bad_total_;
      if (measuring) ++bad_;
      continue;
    }
    Slot& slot = slots_[c * window_ + sid];
    Client& client = clients_[c];
    if (!slot.in_flight || slot.seq != seq || slot.sent_ns != sent) {
      // An answer to a datagram that already timed out and was replaced.
      ++late_total_;
      if (measuring) ++late_;
      continue;
    }
    slot.in_flight = false;
    slot.in_window = false;
    ++client.answers;
    if (measuring) {
      ++client.window_answers;
      ++round_trips_;
      rtt_ns_.push_back(static_cast<uint64_t>(now - sent));
    }
    if (phase_ != Phase::kDrain) SendSlots(c, &sid, 1, now);
  }
  Flush();
}

void LoadGen::Sweep(int64_t now) {
  uint32_t refill[kMaxBatch];
  for (uint32_t c = 0; c < started_; ++c) {
    size_t refills = 0;
    for (uint32_t s = 0; s < window_; ++s) {
      Slot& slot = slots_[c * window_ + s];
      if (!slot.in_flight || now - slot.sent_ns < timeout_ns_) continue;
      ++timeouts_total_;
      if (slot.in_window) ++lost_;
      slot.in_flight = false;
      slot.in_window = false;
      if (phase_ != Phase::kDrain) refill[refills++] = s;
    }
    if (refills > 0) SendSlots(c, refill, refills, now);
  }
  Flush();
}

void LoadGen::StartClients(int64_t now) {
  size_t due = clients_.size();
  const int64_t ramp_ns = static_cast<int64_t>(o_.ramp_s * 1e9);
  if (ramp_ns > 0 && now - start_ns_ < ramp_ns) {
    due = static_cast<size_t>(static_cast<double>(clients_.size()) *
                              static_cast<double>(now - start_ns_) / static_cast<double>(ramp_ns)) +
          1;
    due = std::min(due, clients_.size());
  }
  uint32_t all[kMaxBatch];
  for (uint32_t s = 0; s < window_; ++s) all[s] = s;
  for (; started_ < due; ++started_) {
    SendSlots(static_cast<uint32_t>(started_), all, window_, now);
  }
  Flush();
}

bool LoadGen::WindowInFlight() const {
  for (const Slot& slot : slots_) {
    if (slot.in_flight && slot.in_window) return true;
  }
  return false;
}

double Percentile(const std::vector<uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]);
}

// A name given with --pid several times names one relay of several
// processes: their CPU, memory and threads are summed.
struct WatchedTotal {
  std::string name;
  pid_t first_pid = 0;
  size_t processes = 0;
  bool ok = true;
  double cpu_s = 0;
  int64_t rss_kib = 0, hwm_kib = 0, threads = 0;
};

std::vector<WatchedTotal> SumByName(const Options& o, const std::vector<ProcSample>& before,
                               const std::vector<ProcSample>& after) {
  std::vector<WatchedTotal> out;
  for (size_t i = 0; i < o.pids.size(); ++i) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const WatchedTotal& w) { return w.name == o.pids[i].name; });
    if (it == out.end()) {
      out.push_back({o.pids[i].name, o.pids[i].pid});
      it = out.end() - 1;
    }
    const ProcSample& b = before[i];
    const ProcSample& a = after[i];
    ++it->processes;
    it->ok = it->ok && b.ok && a.ok;
    if (b.ok && a.ok) it->cpu_s += a.cpu_seconds - b.cpu_seconds;
    it->rss_kib += a.rss_kib;
    it->hwm_kib += a.hwm_kib;
    it->threads += a.threads;
  }
  return out;
}

bool LoadGen::AllAnswered(const std::vector<std::unique_ptr<LoadGen>>& gens) {
  for (const auto& g : gens) {
    for (const Client& c : g->clients_) {
      if (c.answers == 0) return false;
    }
  }
  return true;
}

void LoadGen::Report(const std::vector<std::unique_ptr<LoadGen>>& gens, const WindowSamples& w) {
  const Options& o = gens.front()->o_;
  const double window_s = static_cast<double>(w.end_ns - w.start_ns) / 1e9;
  std::vector<uint64_t> rtt, lag, gap;
  uint64_t sent = 0, round_trips = 0, lost = 0, late = 0, bad = 0, send_errors = 0;
  uint64_t timeouts_total = 0, late_total = 0, bad_total = 0;
  size_t answered = 0, answered_window = 0;
  double busiest = 0;
  for (const auto& g : gens) {
    rtt.insert(rtt.end(), g->rtt_ns_.begin(), g->rtt_ns_.end());
    lag.insert(lag.end(), g->lag_ns_.begin(), g->lag_ns_.end());
    sent += g->sent_;
    round_trips += g->round_trips_;
    lost += g->lost_;
    late += g->late_;
    bad += g->bad_;
    send_errors += g->send_errors_;
    timeouts_total += g->timeouts_total_;
    late_total += g->late_total_;
    bad_total += g->bad_total_;
    for (const Client& c : g->clients_) {
      answered += c.answers > 0;
      answered_window += c.window_answers > 0;
      if (c.window_answers > 1) gap.push_back(static_cast<uint64_t>(c.longest_gap_ns));
    }
    if (window_s > 0) busiest = std::max(busiest, static_cast<double>(g->cpu_window_ns_) / 1e9 / window_s);
  }
  std::sort(rtt.begin(), rtt.end());
  std::sort(lag.begin(), lag.end());
  std::sort(gap.begin(), gap.end());
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double self_cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                          static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  const double self_window =
      w.self_before.ok && w.self_after.ok ? w.self_after.cpu_seconds - w.self_before.cpu_seconds : 0;
  const double rps = window_s > 0 ? static_cast<double>(round_trips) / window_s : 0;
  std::printf(
      "{\"target\":\"%s\",\"clients\":%ld,\"threads\":%ld,\"sources\":%ld,\"ports\":%ld,"
      "\"window\":%ld,\"size\":%ld,"
      "\"warmup_s\":%.3f,"
      "\"duration_s\":%.6f,\"timeout_ms\":%.1f,\"sent\":%llu,\"round_trips\":%llu,"
      "\"rtt_per_s\":%.1f,\"p50_us\":%.3f,\"p99_us\":%.3f,\"p999_us\":%.3f,\"max_us\":%.3f,"
      "\"lost\":%llu,\"late\":%llu,\"bad\":%llu,\"send_errors\":%llu,"
      "\"timeouts_total\":%llu,\"late_total\":%llu,\"bad_total\":%llu,"
      "\"clients_answered\":%zu,\"clients_answered_window\":%zu,\"loadgen_cpu_s\":%.3f,"
      "\"loadgen_cpu_util\":%.4f,\"loadgen_thread_util_max\":%.4f,"
      "\"rate_hz\":%.3f,\"offered_per_s\":%.1f,\"lag_p50_us\":%.3f,\"lag_p99_us\":%.3f,"
      "\"lag_max_us\":%.3f,\"gap_p50_ms\":%.3f,\"gap_p99_ms\":%.3f,\"gap_p999_ms\":%.3f,"
      "\"gap_max_ms\":%.3f,\"procs\":{",
      o.target.ToString().c_str(), o.clients, o.threads, o.sources, o.ports, o.window, o.size,
      o.warmup_s,
      window_s, o.timeout_ms, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(round_trips), rps, Percentile(rtt, 0.50) / 1e3,
      Percentile(rtt, 0.99) / 1e3, Percentile(rtt, 0.999) / 1e3,
      rtt.empty() ? 0.0 : static_cast<double>(rtt.back()) / 1e3,
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(late),
      static_cast<unsigned long long>(bad), static_cast<unsigned long long>(send_errors),
      static_cast<unsigned long long>(timeouts_total), static_cast<unsigned long long>(late_total),
      static_cast<unsigned long long>(bad_total), answered, answered_window, self_cpu,
      window_s > 0 ? self_window / window_s : 0.0, busiest, o.rate_hz,
      o.rate_hz * static_cast<double>(o.clients), Percentile(lag, 0.50) / 1e3,
      Percentile(lag, 0.99) / 1e3, lag.empty() ? 0.0 : static_cast<double>(lag.back()) / 1e3,
      Percentile(gap, 0.50) / 1e6, Percentile(gap, 0.99) / 1e6, Percentile(gap, 0.999) / 1e6,
      gap.empty() ? 0.0 : static_cast<double>(gap.back()) / 1e6);
  const std::vector<WatchedTotal> watched = SumByName(o, w.before, w.after);
  for (size_t i = 0; i < watched.size(); ++i) {
    const WatchedTotal& p = watched[i];
    std::printf(
        "%s\"%s\":{\"pid\":%d,\"processes\":%zu,\"ok\":%s,\"cpu_s\":%.3f,\"cpu_us_per_rt\":%.4f,"
        "\"cpu_util\":%.4f,\"rss_kib\":%lld,\"hwm_kib\":%lld,\"threads\":%lld}",
        i ? "," : "", p.name.c_str(), static_cast<int>(p.first_pid), p.processes,
        p.ok ? "true" : "false", p.cpu_s,
        round_trips ? p.cpu_s * 1e6 / static_cast<double>(round_trips) : 0.0,
        window_s > 0 ? p.cpu_s / window_s : 0.0, static_cast<long long>(p.rss_kib),
        static_cast<long long>(p.hwm_kib), static_cast<long long>(p.threads));
  }
  std::printf("}");
  // Per slot of the window: the gaps' percentiles over the clients that
  // had one ending there, milliseconds.
  const size_t slots = gens.front()->slots_count_;
  if (slots > 0) {
    std::printf(",\"gap_slot_ms\":%.1f,\"window_start_mono_ns\":%lld,\"gap_slots\":[",
                o.gap_slot_ms, static_cast<long long>(w.start_ns));
    for (size_t k = 0; k < slots; ++k) {
      std::vector<uint64_t> in_slot;
      for (const auto& g : gens) {
        for (size_t c = 0; c < g->clients_.size(); ++c) {
          const uint32_t us = g->slot_gaps_us_[c * slots + k];
          if (us > 0) in_slot.push_back(us);
        }
      }
      std::sort(in_slot.begin(), in_slot.end());
      std::printf("%s{\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"p999_ms\":%.3f,\"max_ms\":%.3f}",
                  k ? "," : "", Percentile(in_slot, 0.5) / 1e3, Percentile(in_slot, 0.99) / 1e3,
                  Percentile(in_slot, 0.999) / 1e3,
                  in_slot.empty() ? 0.0 : static_cast<double>(in_slot.back()) / 1e3);
    }
    std::printf("]");
  }
  std::printf("}\n");
  std::fflush(stdout);
  std::fprintf(stderr,
               "zelvar-loadgen: %s clients=%ld threads=%ld window=%ld size=%ld: %.0f rt/s, "
               "p50 %.1f us, p99 %.1f us, p999 %.1f us, lost %llu of %llu, answered clients "
               "%zu/%ld, send lag p99 %.1f us, generator CPU %.2f (busiest thread %.2f)\n",
               o.target.ToString().c_str(), o.clients, o.threads, o.window, o.size, rps,
               Percentile(rtt, 0.50) / 1e3, Percentile(rtt, 0.99) / 1e3,
               Percentile(rtt, 0.999) / 1e3, static_cast<unsigned long long>(lost),
               static_cast<unsigned long long>(sent), answered, o.clients,
               Percentile(lag, 0.99) / 1e3, window_s > 0 ? self_window / window_s : 0.0, busiest);
}

LoadGen::~LoadGen() {
  if (ep_ >= 0) close(ep_);
  for (int fd : fds_) close(fd);
}

bool LoadGen::Open() {
  if (!OpenClients()) return false;
  slots_.resize(clients_.size() * window_);
  pattern_.resize(size_);
  for (size_t i = 0; i < size_; ++i) pattern_[i] = static_cast<uint8_t>(i * 131 + 7);
  send_buf_.resize(static_cast<size_t>(kMaxBatch) * size_);
  for (size_t s = 0; s < static_cast<size_t>(kMaxBatch); ++s) {
    std::memcpy(&send_buf_[s * size_], pattern_.data(), size_);
  }
  recv_buf_.resize(static_cast<size_t>(kMaxBatch) * (size_ + 1));
  rtt_ns_.reserve((1 << 20) / static_cast<size_t>(o_.threads));
  if (open_loop_) lag_ns_.reserve((1 << 20) / static_cast<size_t>(o_.threads));
  ep_ = zelvar::net::OpenEpoll();
  if (ep_ < 0) {
    std::perror("zelvar-loadgen: epoll_create1");
    return false;
  }
  for (uint32_t sock = 0; sock < fds_.size(); ++sock) {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: one recvmmsg per wake, no EAGAIN round
    ev.data.u32 = sock;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fds_[sock], &ev) != 0) {
      std::perror("zelvar-loadgen: epoll_ctl");
      return false;
    }
  }
  return true;
}

int LoadGen::Run(const Timing& timing) {
  // Open loop wakes for every send: the default 50 µs timer slack would
  // bunch the sends together.
  if (open_loop_) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  start_ns_ = timing.start_ns;
  measure_wall_ns_ = timing.measure_wall_ns;
  if (open_loop_ && o_.gap_slot_ms > 0) {
    slots_count_ = static_cast<size_t>(std::ceil(o_.duration_s * 1e3 / o_.gap_slot_ms));
    slot_gaps_us_.assign(clients_.size() * slots_count_, 0);
  }
  int64_t next_sweep = start_ns_ + kSweepIntervalNs;
  const auto min_sleep_ns = static_cast<int64_t>(o_.min_sleep_us * 1e3);
  std::vector<epoll_event> events(256);

  for (;;) {
    int64_t now = NowNs();
    if (phase_ == Phase::kWarmup && now >= timing.measure_at) {
      cpu_window_ns_ = -ThreadCpuNs();
      phase_ = Phase::kMeasure;
    }
    if (phase_ == Phase::kMeasure && now >= timing.drain_at) {
      cpu_window_ns_ += ThreadCpuNs();
      phase_ = Phase::kDrain;
    }
    int n;
    if (open_loop_) {
      if (phase_ == Phase::kDrain && (now >= timing.end_at || window_settled_ == sent_)) break;
      // Wake for the next send or the next phase, whichever comes first.
      int64_t wake = SendDue(now);
      if (phase_ == Phase::kWarmup) wake = std::min(wake, timing.measure_at);
      wake = std::min(wake, phase_ == Phase::kDrain ? timing.end_at : timing.drain_at);
      // A thread that sends far more often than it can sleep and wake
      // gathers the sends of --min-sleep into one round.
      const int64_t wait_ns = std::max<int64_t>(min_sleep_ns, wake - NowNs());
      const timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000),
                        static_cast<long>(wait_ns % 1'000'000'000)};
      n = epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
    } else {
      if (phase_ == Phase::kDrain && (now >= timing.end_at || !WindowInFlight())) break;
      if (started_ < clients_.size()) StartClients(now);
      if (now >= next_sweep) {
        Sweep(now);
        next_sweep = now + kSweepIntervalNs;
      }
      int wait_ms = started_ < clients_.size() ? 1 : 5;
      // Never sleep past a phase change: the window's counts start and end on time.
      if (phase_ != Phase::kDrain) {
        const int64_t edge = phase_ == Phase::kWarmup ? timing.measure_at : timing.drain_at;
        wait_ms = static_cast<int>(
            std::clamp<int64_t>((edge - now + 999'999) / 1'000'000, 0, wait_ms));
      }
      n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait_ms);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("zelvar-loadgen: epoll_wait");
      return 1;
    }
    now = NowNs();
    for (int i = 0; i < n; ++i) Receive(events[static_cast<size_t>(i)].data.u32, now);
  }
  // Anything of the window still unanswered after the drain is lost.
  if (open_loop_) {
    lost_ = sent_ - round_trips_;
  } else {
    for (Slot& slot : slots_) {
      if (slot.in_flight && slot.in_window) ++lost_;
    }
  }
  return 0;
}

// Runs the threads over one shared timing; the main thread samples the
// watched processes at the window's edges.
int RunAll(const Options& o) {
  if (!RaiseFileLimit(o.clients + 64)) {
    std::fprintf(stderr, "zelvar-loadgen: cannot raise the open-file limit to %ld\n",
                 o.clients + 64);
    return 1;
  }
  std::vector<std::unique_ptr<LoadGen>> gens;
  const auto clients = static_cast<size_t>(o.clients);
  const auto threads = static_cast<size_t>(o.threads);
  for (size_t t = 0, first = 0; t < threads; ++t) {
    const size_t count = clients / threads + (t < clients % threads ? 1 : 0);
    gens.push_back(std::make_unique<LoadGen>(o, first, count, t));
    if (!gens.back()->Open()) return 1;
    first += count;
  }
  const int64_t timeout_ns = static_cast<int64_t>(o.timeout_ms * 1e6);
  Timing timing;
  timing.start_ns = NowNs();
  timing.measure_at = timing.start_ns + static_cast<int64_t>(o.warmup_s * 1e9);
  timing.measure_wall_ns = zelvar::net::RealtimeNanos() + (timing.measure_at - NowNs());
  timing.drain_at = timing.measure_at + static_cast<int64_t>(o.duration_s * 1e9);
  timing.end_at = timing.drain_at + timeout_ns + kSweepIntervalNs * 2;

  std::vector<int> status(threads, 0);
  std::vector<std::thread> running;
  running.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] { status[t] = gens[t]->Run(timing); });
  }
  WindowSamples w;
  w.before.resize(o.pids.size());
  w.after.resize(o.pids.size());
  SleepUntil(timing.measure_at);
  for (size_t i = 0; i < o.pids.size(); ++i) w.before[i] = zelvar::bench::SampleProcess(o.pids[i].pid);
  w.self_before = zelvar::bench::SampleProcess(getpid());
  w.start_ns = NowNs();
  SleepUntil(timing.drain_at);
  w.end_ns = NowNs();
  for (size_t i = 0; i < o.pids.size(); ++i) w.after[i] = zelvar::bench::SampleProcess(o.pids[i].pid);
  w.self_after = zelvar::bench::SampleProcess(getpid());
  for (std::thread& t : running) t.join();
  for (int st : status) {
    if (st != 0) return st;
  }
  LoadGen::Report(gens, w);
  if (o.require_all && !LoadGen::AllAnswered(gens)) return 3;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return 2;
  }
  return RunAll(o);
}
