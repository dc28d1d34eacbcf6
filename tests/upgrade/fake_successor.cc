// A stand-in for the new process of an upgrade, for the successor's tests:
// argv[1] says how it behaves on its end of the handover channel.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/clock.h"
#include "upgrade/handover_channel.h"

using namespace zelvar::upgrade;

namespace {

int64_t Soon() { return zelvar::net::MonotonicNanos() + 5'000'000'000; }

// Waits (at most 30 s) until the other side closes the channel.
void WaitForClose(const HandoverChannel& c) {
  pollfd p{c.fd(), POLLRDHUP, 0};
  (void)poll(&p, 1, 30000);
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own
}

}  // namespace

int main(int argc, char** argv) {
  // Started as the relay would be (an upgrade of the real binary put it in
  // the relay's place): the behaviour is written in a file beside it.
  std::string how = argc > 1 ? argv[1] : "";
  if (how == "start") {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::ifstream asked(std::string(self, n > 0 ? static_cast<size_t>(n) : 0) + ".how");
    std::getline(asked, how);
  }
  if (how == "crash") std::abort();
  if (how == "exit3") return 3;
  HandoverChannel c;
  if (!HandoverChannel::Inherited(std::getenv(HandoverChannel::kEnvironmentName), &c).ok()) return 2;
  const auto pid = static_cast<uint32_t>(getpid());
  if (how == "hello") {
    (void)c.SendRecords({Hello{pid}}, Soon());
  } else if (how == "report") {
    // What it was started with: its arguments, a marker from the
    // environment, and how many descriptors it holds.
    std::string text;
    for (int i = 2; i < argc; ++i) text += std::string(argv[i]) + " ";
    const char* mark = std::getenv("ZELVAR_TEST_MARK");
    text += std::string("mark=") + (mark != nullptr ? mark : "") +
            " fds=" + std::to_string(OpenDescriptors());
    (void)c.SendRecords({Hello{pid}}, Soon());
    (void)c.SendRecords({Refusal{text}}, Soon());
  } else if (how == "other-version") {
    Message m = MessageBuilder().Finish()[0];
    m.bytes[5] = static_cast<uint8_t>(kHandoverVersion + 1);
    (void)c.Send(m, Soon());
  } else if (how == "garbage") {
    Message m;
    m.bytes.assign({'n', 'o', 'n', 's', 'e', 'n', 's', 'e'});
    (void)c.Send(m, Soon());
  } else if (how == "wrong-pid") {
    (void)c.SendRecords({Hello{pid + 1}}, Soon());
  } else if (how == "refuse" || how == "refuse-late") {
    // Takes the first phase, then cannot build it; or builds it, takes the
    // second (the old process has stopped receiving), then cannot import.
    (void)c.SendRecords({Hello{pid}}, Soon());
    const auto phase = [&c] {
      std::vector<Record> got;
      while (c.ReceiveRecords(Soon(), &got).ok() &&
             !std::holds_alternative<StateEnd>(got.back())) {
      }
      CloseDescriptors(got);
    };
    phase();
    if (how == "refuse-late") {
      (void)c.SendRecords({Prepared{}}, Soon());
      phase();
    }
    (void)c.SendRecords(
        {Refusal{how == "refuse" ? "cannot build the proxy on port 1" : "cannot import"}}, Soon());
  }
  // "silent" and the rest: wait until the old side lets go.
  WaitForClose(c);
  return 0;
}
