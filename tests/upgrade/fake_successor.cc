// A stand-in for the new process of an upgrade, for the successor's tests:
// argv[1] says how it behaves on its end of the handover channel.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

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
  const std::string how = argc > 1 ? argv[1] : "";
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
  }
  // "silent" and the rest: wait until the old side lets go.
  WaitForClose(c);
  return 0;
}
