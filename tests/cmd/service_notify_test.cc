// The service manager's datagram protocol against a socket the test binds
// (path and abstract names), the environment it is read from, and the drain
// setting's accepted values.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "cmd/service_control.h"
#include "cmd/service_notify.h"
#include "support/process.h"

namespace zelvar::cmd {
namespace {

// A Unix datagram socket standing in for the service manager.
class FakeNotifySocket {
 public:
  // `name`: a path, or "@" and an abstract name.
  explicit FakeNotifySocket(const std::string& name) : name_(name) {
    // A failed socket() leaves fd_ at -1; bind() then fails as well, and bound() reports false.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // copy() writes no terminator; the zero-initialised sa supplies it. The name must be
    // non-empty, because name[0] picks the address kind, and it must fit in sun_path with room for
    // that terminator.
    name.copy(sa.sun_path, name.size());
    // The length tells the kernel where an abstract name ends. For "@ab" it is the offset plus 3,
    // and the zero bytes after it must not be counted, or they would become part of the name. A
    // path adds 1 below for its terminator.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      sa.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  ~FakeNotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // Takes one datagram per call, cut to 512 bytes if longer. Both a timeout and a failed read give
  // nullopt, while an empty datagram would give an empty string. A timeout of 0 only picks up what
  // is already queued.
  std::optional<std::string> Receive(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Both messages are sent before either is read. The socket queues them and keeps their boundaries,
// so two sends merged into one datagram would fail the first comparison.
TEST(ServiceNotifierTest, SendsEachMessageAsOneDatagramToPathAndAbstractSockets) {
  testing::TempDir dir;
  // The abstract namespace is not tied to the temporary directory, so the process id keeps
  // parallel runs from binding the same name.
  const std::string names[] = {dir.path() + "/notify",
                               "@zelvar-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FakeNotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    ServiceNotifier notifier(name, 0);
    ASSERT_TRUE(notifier.enabled());
    EXPECT_TRUE(notifier.Send("READY=1"));
    EXPECT_TRUE(notifier.Send("STOPPING=1"));
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
  }
}

TEST(ServiceNotifierTest, IsInertWithoutAUsableSocket) {
  // Unset, relative, too long for a socket address, or a name nobody bound.
  const std::string cases[] = {"", "relative/notify", "/" + std::string(200, 'x'), "@"};
  for (const std::string& name : cases) {
    // The watchdog interval passed in is non-zero, so the 0 expected below shows that a notifier
    // without a socket discards it.
    ServiceNotifier notifier(name, 5000000);
    EXPECT_FALSE(notifier.enabled()) << name;
    EXPECT_EQ(notifier.watchdogUsec(), 0) << name;
    EXPECT_FALSE(notifier.Send("READY=1")) << name;
  }
  // This path is absolute and short enough, unlike the cases above, so the failure shows up in
  // Send. Nothing is asserted about enabled() here.
  ServiceNotifier nobody("/nonexistent/notify", 0);
  EXPECT_FALSE(nobody.Send("READY=1"));
}

// A watchdog pid that is absent or equal to this process lets the interval through; pid 1 belongs
// to another process and gives 0. Negative, malformed and absent intervals give 0 too.
TEST(ServiceNotifierTest, ReadsTheWatchdogFromTheEnvironmentForThisProcessOnly) {
  struct Case {
    const char* usec;
    const char* pid;  // "self" for this process
    int64_t want;
  };
  const Case cases[] = {
      {"4000000", nullptr, 4000000}, {"4000000", "self", 4000000}, {"4000000", "1", 0},
      {"-5", nullptr, 0},            {"12abc", nullptr, 0},        {nullptr, nullptr, 0},
  };
  setenv("NOTIFY_SOCKET", "@zelvar-watchdog-test", 1);
  for (const Case& c : cases) {
    // The environment outlives each round of the loop, so a null entry has to remove what the
    // previous case set.
    if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1); else unsetenv("WATCHDOG_USEC");
    std::string pid = c.pid == nullptr ? "" : std::string(c.pid) == "self" ? std::to_string(getpid()) : c.pid;
    if (c.pid) setenv("WATCHDOG_PID", pid.c_str(), 1); else unsetenv("WATCHDOG_PID");
    EXPECT_EQ(ServiceNotifier::FromEnvironment()->watchdogUsec(), c.want)
        << (c.usec ? c.usec : "unset") << " pid " << pid;
  }
  unsetenv("NOTIFY_SOCKET");
  // The interval is valid and no pid restricts it, so only the removed socket can explain the 0.
  setenv("WATCHDOG_USEC", "4000000", 1);
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(ServiceNotifier::FromEnvironment()->watchdogUsec(), 0) << "no socket, no watchdog";
  unsetenv("WATCHDOG_USEC");
}

TEST(ServiceNotifierTest, ReloadingCarriesTheMonotonicTime) {
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const std::string m = ReloadingMessage();
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(m.rfind(prefix, 0), 0u) << m;
  const long long usec = std::stoll(m.substr(prefix.size()));
  // The clock was read before the message was built, so it is a lower bound. Nanoseconds are cut
  // to microseconds: 12 s and 345678901 ns give 12345678.
  EXPECT_GE(usec, static_cast<long long>(before.tv_sec) * 1000000 + before.tv_nsec / 1000);
}

// The watchdog is fed while the loops complete their rounds, idle ones
// included, and starves while one is held inside a round.
TEST(WatchdogTest, IsFedOnlyWhileNoLoopIsStuck) {
  testing::TempDir dir;
  FakeNotifySocket manager(dir.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ServiceNotifier notifier(dir.path() + "/notify", 1000000);
  // With two loops, holding loop 1 leaves loop 0 free, so one stuck loop has to be enough to stop
  // the feeding.
  proxy::LoopPool pool(2);
  EXPECT_TRUE(FeedWatchdogOnce(notifier, pool));
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");

  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  // The task captures locals by reference and occupies the loop's thread until release is set. The
  // wait on holding below makes sure it has started before the starvation check begins.
  pool.loop(1).Post([&] {
    holding = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Past the stuck limit, with a bound on the wait.
  bool starved = false;
  // At most 100 rounds of 100 ms, so about 10 s.
  for (int i = 0; i < 100 && !starved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    starved = !FeedWatchdogOnce(notifier, pool);
    // Feeds before the limit still send a datagram. Each is removed here, or the check for silence
    // below would find an old one.
    if (!starved) manager.Receive(0);
  }
  EXPECT_TRUE(starved);
  EXPECT_EQ(manager.Receive(100), std::nullopt) << "nothing sent while a loop is stuck";
  release = true;
  // This must follow release = true: the empty task goes to the loop that was held and could not
  // run before.
  pool.loop(1).RunAndWait([] {});
  EXPECT_TRUE(FeedWatchdogOnce(notifier, pool));
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
}

// A day is 24 * 3600 = 86400, which is accepted, while 86401 gives 0 instead of being clamped.
// Leading blanks, fractions and numbers too large for 64 bits also count as invalid.
TEST(DrainSettingTest, AcceptsWholeSecondsUpToADayElseZero) {
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 0}, {"", 0},   {"0", 0},      {"15", 15},   {"86400", 86400},
      {"86401", 0}, {"-3", 0}, {"2.5", 0},    {" 5", 0},    {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) {
    if (text) setenv("ZELVAR_DRAIN_SECONDS", text, 1); else unsetenv("ZELVAR_DRAIN_SECONDS");
    EXPECT_EQ(DrainSecondsFromEnvironment(), want) << (text ? text : "unset");
  }
  unsetenv("ZELVAR_DRAIN_SECONDS");
}

}  // namespace
}  // namespace zelvar::cmd
