// The successor process through a stand-in executable: it starts with this
// process's arguments and environment and the channel as its only extra
// descriptor; every way its greeting can go wrong (another version,
// garbage, a crash, an exit, silence, a wrong pid) fails with a reason;
// and an ended successor is gone (killed and reaped).
#include "upgrade/successor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/clock.h"

namespace zelvar::upgrade {
namespace {

int64_t In(int64_t ms) { return net::MonotonicNanos() + ms * 1'000'000; }

Launch Fake(const std::vector<std::string>& args) {
  Launch l;
  l.executable = FAKE_SUCCESSOR;
  l.args.emplace_back("fake_successor");
  for (const std::string& a : args) l.args.push_back(a);
  return l;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Descriptors a child would inherit: those without close-on-exec.
size_t Inheritable() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++n;
  }
  closedir(d);
  return n;
}

TEST(Successor, GreetingsThatFailSayWhy) {
  struct Case {
    const char* how;
    int64_t waitMs;
    const char* error;  // null: the greeting is good
  };
  const Case cases[] = {
      {"hello", 5000, nullptr},
      {"wrong-pid", 5000, "did not greet"},
      {"other-version", 5000, "handover version 4"},
      {"garbage", 5000, "not a handover message"},
      {"crash", 5000, "ended by signal 6"},
      {"exit3", 5000, "exited with status 3"},
      {"silent", 100, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Successor s;
    ASSERT_TRUE(s.Start(Fake({c.how})).ok());
    const pid_t pid = s.pid();
    const Status st = s.AwaitHello(In(c.waitMs));
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    }
    s.End();
    EXPECT_TRUE(Gone(pid));
  }
}

TEST(Successor, StartsWithTheArgumentsTheEnvironmentAndOneMoreDescriptor) {
  ASSERT_EQ(setenv("ZELVAR_TEST_MARK", "xyz", 1), 0);
  // A stale variable is replaced, not repeated.
  ASSERT_EQ(setenv(HandoverChannel::kEnvironmentName, "999", 1), 0);
  Successor s;
  ASSERT_TRUE(s.Start(Fake({"report", "start", "--debug"})).ok());
  ASSERT_TRUE(s.AwaitHello(In(5000)).ok());
  std::vector<Record> got;
  const Status st = s.Receive(In(5000), &got);
  ASSERT_FALSE(st.ok());  // it reports through a refusal
  EXPECT_EQ(st.message(),
            "start --debug mark=xyz fds=" + std::to_string(Inheritable() + 1));
  unsetenv(HandoverChannel::kEnvironmentName);
  unsetenv("ZELVAR_TEST_MARK");
}

TEST(Successor, AFileThatCannotRunIsRefused) {
  char dir[] = "/tmp/zelvar-successor-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string plain = std::string(dir) + "/zelvar";
  std::filesystem::copy_file(FAKE_SUCCESSOR, plain);
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  struct Case {
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {std::string(dir) + "/missing", "no such file"},
      {plain, "permission denied"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Launch l = Fake({"hello"});
    l.executable = c.path;
    Successor s;
    const Status st = s.Start(l);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    EXPECT_EQ(s.pid(), -1);
  }
  std::filesystem::remove_all(dir);
}

TEST(Successor, CurrentLaunchIsThisExecutableAndItsArguments) {
  char arg0[] = "name";
  char arg1[] = "start";
  char* argv[] = {arg0, arg1, nullptr};
  const Launch l = Launch::Current(2, argv);
  EXPECT_EQ(l.args, (std::vector<std::string>{"name", "start"}));
  EXPECT_EQ(std::filesystem::canonical(l.executable),
            std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace zelvar::upgrade
