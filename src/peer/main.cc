// zelvar-peer: an upstream that speaks the wrapped datagram format, for
// smoke-testing a relay and as the upstream of end-to-end tests and
// benchmarks. See --help.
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
#include "log/logger.h"
#include "log/sink.h"
#include "peer/peer_options.h"
#include "peer/peer_socket.h"
#include "peer/peer_worker.h"
#include "peer/responder.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {
namespace {

int Run(const std::vector<std::string>& args) {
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

  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits
  // the mask, so none of them is interrupted by those signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sockets.fds.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string what;
      try {
        Status st = ServeSocket(sockets.fds[i], stop_fd, sockets.wildcard, responder, &reporter,
                                &counters[i]);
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
  std::printf("zelvar-peer: listening on %s\n", sockets.address_text.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  const uint64_t one = 1;
  if (write(stop_fd, &one, sizeof one) != sizeof one) std::perror("zelvar-peer: eventfd write");
  PeerCounters total;
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    total.Add(counters[i]);
    close(sockets.fds[i]);
  }
  close(stop_fd);
  if (!options.quiet) std::fprintf(stderr, "zelvar-peer: %s\n", total.Summary().c_str());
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
