#include "net/io_backend.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "net/event_loop.h"

namespace zelvar::net {
namespace {

TEST(IoBackendTest, TheSettingForcesABackendAndAnythingElseTakesTheDefault) {
  std::string why;
  const bool uring = UringAvailable(&why);
  const IoBackend best = uring ? IoBackend::kUring : IoBackend::kEpoll;
  struct Case {
    const char* setting;
    IoBackend want;
    const char* reason;
  };
  const Case cases[] = {
      // Unset or unknown: io_uring where the kernel has it, else epoll.
      {nullptr, best, uring ? "default" : nullptr},
      {"", best, uring ? "default" : nullptr},
      {"kqueue", best, uring ? "default" : nullptr},
      {"URING", best, uring ? "default" : nullptr},
      {"epoll", IoBackend::kEpoll, "ZELVAR_IO"},
      {"uring", best, uring ? "ZELVAR_IO" : nullptr},
  };
  for (const Case& c : cases) {
    const IoChoice got = ChooseIoBackend(c.setting);
    const std::string name = c.setting ? c.setting : "(unset)";
    EXPECT_EQ(got.backend, c.want) << name;
    if (c.reason != nullptr) {
      EXPECT_EQ(got.reason, c.reason) << name;
    } else {
      EXPECT_EQ(got.reason, "io_uring unavailable: " + why) << name;
    }
  }
  EXPECT_STREQ(IoBackendName(IoBackend::kEpoll), "epoll");
  EXPECT_STREQ(IoBackendName(IoBackend::kUring), "uring");
}

// Refuses io_uring_setup with EPERM, as a container's default seccomp
// profile or a service manager's system-call filter does.
void RefuseUringSetup() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::_Exit(2);
  }
}

// Under a filter that refuses io_uring, a forced io_uring falls back to
// epoll and says why, and a loop asked for io_uring waits with epoll and
// still runs its tasks. Runs in a fresh copy of the binary: the filter
// stays with the process, and the probe's answer is remembered.
TEST(IoBackendDeathTest, ASystemCallFilterMakesIoUringFallBackToEpoll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RefuseUringSetup();
        std::string why;
        if (UringAvailable(&why)) std::_Exit(3);
        const IoChoice c = ChooseIoBackend("uring");
        if (c.backend != IoBackend::kEpoll) std::_Exit(4);
        if (c.reason != "io_uring unavailable: io_uring_setup: operation not permitted") {
          std::_Exit(5);
        }
        EventLoop loop(EventLoop::Polling::kWhenItPays, IoBackend::kUring);
        if (loop.backend() != IoBackend::kEpoll) std::_Exit(6);
        bool ran = false;
        loop.RunAndWait([&] { ran = loop.IsInLoopThread(); });
        std::_Exit(ran ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvar::net
