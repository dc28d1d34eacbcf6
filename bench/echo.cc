// zelvar-echo: a raw UDP echo on loopback. It sends every datagram back to
// its sender unchanged, reading and writing in batches (recvmmsg/sendmmsg).
// With --threads N it serves N sockets on the one port (SO_REUSEPORT: the
// kernel keeps each sender on one of them), a thread each, so that an
// upstream of a relay on many CPUs keeps up. It serves as the upstream of
// the reference proxy and, hit directly by the load generator, as the
// ceiling of this machine. It ends by itself after --lifetime seconds, or
// on SIGTERM or SIGINT. With --count-sources it then prints how many distinct source addresses it
// heard from: the relay's upstream-facing sockets, one per client session,
// so a session that survives a live upgrade adds none.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "loopback_addr.h"
#include "net/sockets.h"

namespace {

// Echoes that fail to leave are not counted.
struct IgnoreFailures final : zelvar::net::SendReport {
  void Sent(size_t, size_t) override {}
  void Failed(size_t, int) override {}
};

using zelvar::bench::LoopbackAddr;

// Above the largest payload a UDP datagram can carry (65507 bytes over IPv4), so a read into a
// slot of this size is not cut short.
constexpr size_t kMaxDatagram = 65536;

// Set by SIGTERM and SIGINT: every thread ends within its next wait.
std::atomic<bool> stop_asked{false};
void AskStop(int) { stop_asked.store(true); }
constexpr long kMaxThreads = 64;

void Usage() {
  std::fprintf(stderr,
               "usage: zelvar-echo --listen IP:PORT [--threads N] [--batch N] [--lifetime SECONDS]\n"
               "  --listen    loopback address to serve (port 0: any free port)\n"
               "  --threads   sockets on the port, a thread each, 1..64 (default 1)\n"
               "  --buffer    receive and send buffer of each socket, bytes (default: the\n"
               "              kernel's); zelvar-peer uses 4194304\n"
               "  --batch     datagrams per recvmmsg/sendmmsg call (default 64)\n"
               "  --lifetime  seconds after which the echo ends itself (default 3600)\n"
               "  --drop-every N  answer all but every Nth datagram (default 0: answer all);\n"
               "              for checking how a client copes with losses\n"
               "  --count-sources  at the end, print {\"sources\":N,\"received\":M}: the\n"
               "              distinct source addresses heard and the datagrams received\n"
               "Prints \"listening IP:PORT\" once the socket is bound.\n");
}

struct EchoSettings {
  size_t batch = 64;
  long drop_every = 0;
  bool count_sources = false;
  std::chrono::steady_clock::time_point deadline;
};

// What one socket heard (--count-sources): each source address and port as
// its raw bytes.
struct Heard {
  std::unordered_set<std::string> sources;
  uint64_t received = 0;
};

std::string SourceKey(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    return std::string(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr) +
           std::string(reinterpret_cast<const char*>(&a.sin_port), sizeof a.sin_port);
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
  return std::string(reinterpret_cast<const char*>(&a.sin6_addr), sizeof a.sin6_addr) +
         std::string(reinterpret_cast<const char*>(&a.sin6_port), sizeof a.sin6_port);
}

// Echoes what `fd` receives until the deadline. Returns 0, or 1 when the
// socket cannot be waited on.
int Serve(int fd, const EchoSettings& settings, Heard* heard) {
  IgnoreFailures ignore;
  int ep = zelvar::net::OpenEpoll();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::perror("zelvar-echo: epoll");
    if (ep >= 0) close(ep);
    return 1;
  }

  const size_t n = settings.batch;
  std::vector<uint8_t> buffers(n * kMaxDatagram);
  std::vector<iovec> iov(n);
  std::vector<sockaddr_storage> peers(n);
  std::vector<mmsghdr> msgs(n);

  uint64_t received = 0;
  const long drop_every = settings.drop_every;
  while (std::chrono::steady_clock::now() < settings.deadline && !stop_asked.load()) {
    epoll_event out;
    int ready = epoll_wait(ep, &out, 1, 200);
    if (ready < 0 && errno != EINTR) {
      std::perror("zelvar-echo: epoll_wait");
      close(ep);
      return 1;
    }
    if (ready <= 0) continue;
    // Drain the socket, echoing each batch before reading the next.
    for (;;) {
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {buffers.data() + i * kMaxDatagram, kMaxDatagram};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &peers[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      int got = recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0, nullptr);
      if (got <= 0) break;
      int keep = 0;
      for (int i = 0; i < got; ++i) {
        ++received;
        if (settings.count_sources) heard->sources.insert(SourceKey(peers[i]));
        if (drop_every > 0 && received % static_cast<uint64_t>(drop_every) == 0) continue;
        iov[i].iov_len = msgs[i].msg_len;
        if (keep != i) {
          iov[keep] = iov[i];
          msgs[keep].msg_hdr.msg_name = msgs[i].msg_hdr.msg_name;
          msgs[keep].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
        }
        msgs[keep].msg_hdr.msg_iov = &iov[keep];
        ++keep;
      }
      const int reads = got;
      got = keep;
      // A full send buffer or a vanished peer skips the datagram, as any
      // UDP service would.
      zelvar::net::SendAll(fd, msgs.data(), static_cast<size_t>(got), &ignore);
      if (static_cast<size_t>(reads) < n) break;
    }
  }
  heard->received = received;
  close(ep);
  return 0;
}

int Run(int argc, char** argv) {
  std::string listen_text;
  long batch = 64;
  long threads = 1;
  long buffer = 0;
  double lifetime = 3600;
  long drop_every = 0;
  bool count_sources = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelvar-echo: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      listen_text = value();
    } else if (arg == "--batch") {
      batch = std::strtol(value(), nullptr, 10);
    } else if (arg == "--threads") {
      threads = std::strtol(value(), nullptr, 10);
    } else if (arg == "--buffer") {
      buffer = std::strtol(value(), nullptr, 10);
    } else if (arg == "--lifetime") {
      lifetime = std::strtod(value(), nullptr);
    } else if (arg == "--drop-every") {
      drop_every = std::strtol(value(), nullptr, 10);
    } else if (arg == "--count-sources") {
      count_sources = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "zelvar-echo: unknown argument %s\n", argv[i]);
      Usage();
      return 2;
    }
  }
  if (listen_text.empty() || batch < 1 || batch > 1024 || threads < 1 || threads > kMaxThreads ||
      buffer < 0 || buffer > (1L << 30) ||
      !(lifetime > 0 && lifetime <= 86400) || drop_every < 0) {
    Usage();
    return 2;
  }
  LoopbackAddr listen_addr;
  std::string error;
  if (!zelvar::bench::ParseLoopbackAddr(listen_text, &listen_addr, &error)) {
    std::fprintf(stderr, "zelvar-echo: --listen: %s\n", error.c_str());
    return 2;
  }

  // The first socket fixes the port (port 0: any free one); the others share it.
  std::vector<int> fds;
  auto close_all = [&] {
    for (int fd : fds) close(fd);
  };
  for (long t = 0; t < threads; ++t) {
    int fd = socket(listen_addr.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("zelvar-echo: socket");
      close_all();
      return 1;
    }
    fds.push_back(fd);
    int one = 1;
    if (threads > 1 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      std::perror("zelvar-echo: SO_REUSEPORT");
      close_all();
      return 1;
    }
    if (buffer > 0) zelvar::net::ForceBuffers(fd, static_cast<int>(buffer));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&listen_addr.addr), listen_addr.len) != 0) {
      std::perror("zelvar-echo: bind");
      close_all();
      return 1;
    }
    if (t == 0) zelvar::bench::LocalAddr(fd, &listen_addr);
  }
  struct sigaction stop {};
  stop.sa_handler = AskStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  std::printf("listening %s\n", listen_addr.ToString().c_str());
  std::fflush(stdout);

  EchoSettings settings;
  settings.batch = static_cast<size_t>(batch);
  settings.drop_every = drop_every;
  settings.count_sources = count_sources;
  settings.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(lifetime));
  std::vector<int> status(fds.size(), 0);
  std::vector<Heard> heard(fds.size());
  std::vector<std::thread> running;
  for (size_t t = 1; t < fds.size(); ++t) {
    running.emplace_back([&, t] { status[t] = Serve(fds[t], settings, &heard[t]); });
  }
  status[0] = Serve(fds[0], settings, &heard[0]);
  for (std::thread& t : running) t.join();
  close_all();
  if (count_sources) {
    // The kernel keeps a source on one socket of the port; the union
    // counts one that moved only once all the same.
    std::unordered_set<std::string> all;
    uint64_t received = 0;
    for (const Heard& h : heard) {
      all.insert(h.sources.begin(), h.sources.end());
      received += h.received;
    }
    std::printf("{\"sources\":%zu,\"received\":%llu}\n", all.size(),
                static_cast<unsigned long long>(received));
    std::fflush(stdout);
  }
  for (int st : status) {
    if (st != 0) return st;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
