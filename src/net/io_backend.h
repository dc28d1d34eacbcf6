// IoBackend: which kernel interface an event loop waits with. epoll works
// everywhere; io_uring needs a kernel that has it, that allows it
// (kernel.io_uring_disabled) and a process whose system-call filter lets
// it through (containers' default seccomp profiles refuse it).
//
// The process chooses once: ZELVAR_IO=epoll or ZELVAR_IO=uring forces one,
// otherwise the preferred backend is taken. io_uring falls back to epoll
// when it is unavailable, and the choice says why. Any thread.
#pragma once

#include <string>

namespace zelvar::net {

enum class IoBackend { kEpoll, kUring };

// "epoll" or "uring".
const char* IoBackendName(IoBackend backend);

// Whether this process can set up an io_uring with what the loop needs;
// when not, `why` (if given) says what stood in the way. Probes once and
// remembers the answer.
bool UringAvailable(std::string* why = nullptr);

struct IoChoice {
  IoBackend backend = IoBackend::kEpoll;
  std::string reason;  // why this one: forced, preferred, or a fallback
};

// The choice for `setting` (the value of ZELVAR_IO; null or empty when it
// is not set). An unknown value is treated as not set.
IoChoice ChooseIoBackend(const char* setting);

// The process's choice, made from ZELVAR_IO on first use.
const IoChoice& ProcessIoChoice();

}  // namespace zelvar::net
