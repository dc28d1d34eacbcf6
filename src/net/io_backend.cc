#include "net/io_backend.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/error_text.h"

namespace zelvar::net {
namespace {

// The backend taken when nothing forces one: io_uring, which measured a
// third less relay CPU per round trip than epoll on many quiet rooms and
// less on almost every other load (see docs/design.md); epoll where
// io_uring is unavailable.
constexpr IoBackend kPreferred = IoBackend::kUring;

// 0: allowed; 1: only for a privileged group; 2: off. Missing on kernels
// before 6.6, which allow it.
int DisabledSetting() {
  const int fd = ::open("/proc/sys/kernel/io_uring_disabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char c = '0';
  const ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  return n == 1 && c >= '0' && c <= '9' ? c - '0' : 0;
}

bool Probe(std::string* why) {
  if (DisabledSetting() == 2) {
    *why = "io_uring is disabled (kernel.io_uring_disabled = 2)";
    return false;
  }
  io_uring ring;
  const int err = io_uring_queue_init(8, &ring, 0);
  if (err < 0) {
    // ENOSYS: a kernel without it; EPERM or EACCES: a system-call filter
    // or kernel.io_uring_disabled = 1 for this user; others: no memory.
    *why = std::string("io_uring_setup: ") + ErrnoText(-err);
    return false;
  }
  bool ok = true;
  if ((ring.features & IORING_FEAT_EXT_ARG) == 0 || (ring.features & IORING_FEAT_NODROP) == 0) {
    *why = "io_uring lacks timed waits or overflow-safe completions (kernel 5.11 or newer needed)";
    ok = false;
  }
  if (ok) {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (probe == nullptr) {
      *why = "io_uring cannot tell its operations";
      ok = false;
    } else {
      for (int op : {IORING_OP_POLL_ADD, IORING_OP_POLL_REMOVE}) {
        if (!io_uring_opcode_supported(probe, op)) {
          *why = "io_uring lacks polling operations";
          ok = false;
        }
      }
      io_uring_free_probe(probe);
    }
  }
  io_uring_queue_exit(&ring);
  return ok;
}

}  // namespace

const char* IoBackendName(IoBackend backend) {
  return backend == IoBackend::kUring ? "uring" : "epoll";
}

bool UringAvailable(std::string* why) {
  static std::once_flag once;
  static bool available = false;
  static std::string reason;
  std::call_once(once, [] { available = Probe(&reason); });
  if (why != nullptr) *why = reason;
  return available;
}

IoChoice ChooseIoBackend(const char* setting) {
  IoChoice c;
  IoBackend wanted = kPreferred;
  const bool forced = setting != nullptr &&
                      (std::strcmp(setting, "epoll") == 0 || std::strcmp(setting, "uring") == 0);
  if (forced) wanted = std::strcmp(setting, "uring") == 0 ? IoBackend::kUring : IoBackend::kEpoll;
  c.reason = forced ? "ZELVAR_IO" : "default";
  if (wanted == IoBackend::kUring) {
    std::string why;
    if (!UringAvailable(&why)) {
      c.backend = IoBackend::kEpoll;
      c.reason = "io_uring unavailable: " + why;
      return c;
    }
  }
  c.backend = wanted;
  return c;
}

const IoChoice& ProcessIoChoice() {
  static const IoChoice choice = ChooseIoBackend(std::getenv("ZELVAR_IO"));
  return choice;
}

}  // namespace zelvar::net
