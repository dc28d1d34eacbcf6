// zelvar-peer: an upstream that speaks the wrapped datagram format. It
// echoes (for smoke-testing a relay, and as the upstream of end-to-end tests
// and benchmarks) or, with --forward, is the far end of a tunnel to any UDP
// server. See --help.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/open_file_limit.h"
#include "log/logger.h"
#include "log/sink.h"
#include "net/udp_address.h"
#include "peer/forwarder.h"
#include "peer/peer_options.h"
#include "peer/peer_socket.h"
#include "peer/peer_worker.h"
#include "peer/responder.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {
namespace {

// SIGINT and SIGTERM are taken by sigwait in Run. Blocked before anything
// starts a thread (a logger's writer thread among them), so that every
// thread inherits the mask: a thread that did not would take the signal
// and end the process with it, without the summary and with status 143.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

int Run(const std::vector<std::string>& args) {
  const sigset_t stop_signals = BlockStopSignals();
  PeerOptions options;
  std::string error;
  switch (ParsePeerOptions(args, &options, &error)) {
    case ParseResult::kHelp:
      std::fputs(PeerUsage().c_str(), stdout);
      return 0;
    case ParseResult::kError:
      std::fprintf(stderr, "zelvar-peer: %s\nRun \"zelvar-peer --help\" for usage.\n",
                   error.c_str());
      return 2;
    case ParseResult::kRun:
      break;
  }
  for (const std::string& warning : options.warnings) {
    std::fprintf(stderr, "zelvar-peer: warning: %s\n", warning.c_str());
  }

  std::string udprandkey;
  if (Status st = base64::Decode(options.udprandkey, &udprandkey); !st.ok()) {
    std::fprintf(stderr, "zelvar-peer: --udprandkey: %s\n", st.message().c_str());
    return 2;
  }
  // Construction errors are written as log lines on standard error.
  const log::Logger logger =
      log::Logger::New(log::Level::kError, std::make_shared<log::FdSink>(STDERR_FILENO));
  std::unique_ptr<tarsk_encrypt::Encrypter> encrypter;
  if (Status st = tarsk_encrypt::GetEncrypter(false, logger, options.aes_key, options.aes_iv,
                                              options.crc_key, options.crc_magic, &encrypter);
      !st.ok()) {
    std::fprintf(stderr, "zelvar-peer: unusable key material: %s\n", st.message().c_str());
    return 2;
  }
  const Responder responder(*encrypter, udprandkey, options.no_ack, options.ack_value);
  ForwardSettings forward;
  if (!options.forward.empty()) {
    Status st = net::UdpAddress::Resolve(options.forward, &forward.server);
    if (st.ok() && (forward.server.port() == 0 || forward.server.is_unspecified())) {
      st = Status::Error("needs a server address and a non-zero port");
    }
    if (!st.ok()) {
      std::fprintf(stderr, "zelvar-peer: --forward %s: %s\n", options.forward.c_str(),
                   st.message().c_str());
      return 2;
    }
    forward.idle_timeout_ns = options.idle_timeout_ms * 1000000;
  }
  // Every session holds a descriptor; a failure leaves the limit as it was.
  (void)RaiseOpenFileLimit();

  BoundSockets sockets;
  if (Status st = OpenSockets(options.address, options.port, options.threads, &sockets); !st.ok()) {
    std::fprintf(stderr, "zelvar-peer: %s\n", st.message().c_str());
    return 1;
  }
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    std::perror("zelvar-peer: eventfd");
    return 1;
  }

  RefusalReporter reporter(options.quiet);
  std::vector<PeerCounters> counters(sockets.fds.size());
  SessionBudget budget(options.max_sessions);
  std::vector<std::unique_ptr<Forwarder>> forwarders;
  if (!options.forward.empty()) {
    for (int fd : sockets.fds) {
      forwarders.push_back(std::make_unique<Forwarder>(fd, stop_fd, sockets.wildcard, responder,
                                                       *encrypter, forward, &budget, &reporter));
    }
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sockets.fds.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string what;
      try {
        Status st = forwarders.empty() ? ServeSocket(sockets.fds[i], stop_fd, sockets.wildcard,
                                                     responder, &reporter, &counters[i])
                                       : forwarders[i]->Run();
        what = st.message();
      } catch (const std::exception& e) {
        what = e.what();
      }
      if (!what.empty()) {
        std::fprintf(stderr, "zelvar-peer: %s\n", what.c_str());
        failed = true;
        kill(getpid(), SIGTERM);  // wakes the main thread
      }
    });
  }
  if (!options.forward.empty()) {
    std::printf("zelvar-peer: forwarding to %s\n", forward.server.String().c_str());
  }
  std::printf("zelvar-peer: listening on %s\n", sockets.address_text.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  const uint64_t one = 1;
  if (write(stop_fd, &one, sizeof one) != sizeof one) std::perror("zelvar-peer: eventfd write");
  PeerCounters total;
  ForwardCounters forward_total;
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    total.Add(counters[i]);
    if (!forwarders.empty()) forward_total.Add(forwarders[i]->counters());
  }
  forwarders.clear();  // closes the sessions
  for (int fd : sockets.fds) close(fd);
  close(stop_fd);
  if (!options.quiet) {
    const std::string summary =
        options.forward.empty() ? total.Summary() : forward_total.Summary();
    std::fprintf(stderr, "zelvar-peer: %s\n", summary.c_str());
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace zelvar::peer

int main(int argc, char** argv) {
  try {
    return zelvar::peer::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvar-peer: %s\n", e.what());
    return 1;
  }
}
