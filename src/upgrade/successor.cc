/*
 * Starts a second process from this one's executable, talks to it over a handover channel, and
 * keeps its pid so that it can be reaped or killed. Start spawns the child and stores the pid and
 * this side's channel; AwaitHello then checks the child's greeting through Receive, which also
 * serves the later messages. A non-negative pid_ means the child is still this object's to end,
 * and Release or End resets it to -1. Exited and End share reaped_, because a child can be waited
 * for successfully only once.
 */
#include "upgrade/successor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "base/error_text.h"
#include "net/clock.h"

extern char** environ;

namespace zelvar::upgrade {
namespace {

// How long a successor that closed its channel is given to be reaped, so
// that the error can say how it ended.
constexpr int64_t kExitGraceNs = 200'000'000;
constexpr useconds_t kExitPollUs = 2000;

// Expects a status filled in by waitpid: an exit with code 3 gives "exited with status 3", a
// SIGKILL gives "ended by signal 9".
std::string Ended(int status) {
  if (WIFEXITED(status)) {
    return "the new process exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "the new process was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return "the new process ended";
}

}  // namespace

Launch Launch::Current(int argc, char** argv) {
  Launch l;
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  // readlink adds no terminator, so the length comes from its result. On failure the path stays
  // empty, which Start refuses.
  if (n > 0) l.executable.assign(path, static_cast<size_t>(n));
  for (int i = 0; i < argc; ++i) l.args.emplace_back(argv[i]);
  return l;
}

Successor::~Successor() { End(); }

Status Successor::Start(const Launch& launch) {
  if (launch.executable.empty()) return Status::Error("the executable's path is unknown");
  HandoverChannel mine, theirs;
  if (Status s = HandoverChannel::Pair(&mine, &theirs); !s.ok()) return s;
  // The environment array will point into this string, so it must live until posix_spawn returns.
  const std::string variable =
      std::string(HandoverChannel::kEnvironmentName) + "=" + std::to_string(theirs.fd());
  // The prefix keeps the '=': for NAME=7 it is "NAME=", so an inherited NAME=5 is dropped while
  // NAME2=5 stays.
  const std::string_view prefix = std::string_view(variable).substr(0, variable.find('=') + 1);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(launch.executable.c_str()));
  argv.push_back(nullptr);

  // The child's end is inherited; it alone: every other descriptor of the
  // process is close-on-exec. A dup2 onto itself clears the flag in the
  // child only.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd(), theirs.fd());
  // The successor starts with the default signal handling and no blocked
  // signals, as a process the service manager starts does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, launch.executable.c_str(), &actions, &attr, argv.data(),
                                env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself. Members are set only past this point, so a failed
  // start leaves the object as it was.
  if (err != 0) return Status::Error(launch.executable + ": " + ErrnoText(err));
  pid_ = pid;
  reaped_ = false;
  channel_ = std::move(mine);
  return Status::Ok();
}

Status Successor::AwaitHello(int64_t deadline) {
  std::vector<Record> got;
  if (Status s = Receive(deadline, &got); !s.ok()) return s;
  const Hello* hello = got.empty() ? nullptr : std::get_if<Hello>(&got.front());
  const bool ok = hello != nullptr && got.size() == 1 &&
                  static_cast<pid_t>(hello->pid) == pid_;
  // The greeting has been judged by now, and no record leaves this function, so descriptors that
  // came with it must be closed here.
  CloseDescriptors(got);
  if (!ok) return Status::Error("the new process did not greet as a handover expects");
  return Status::Ok();
}

Status Successor::Receive(int64_t deadline, std::vector<Record>* out) {
  std::vector<Record> got;
  Status s = channel_.ReceiveRecords(deadline, &got);
  if (!s.ok()) {
    // Say how the process ended, where it did.
    int status = 0;
    // Exited is asked before the deadline, so even a timeout reports a child already gone. Only an
    // error whose text contains "closed" is worth polling for, about 100 times (200 ms in 2 ms
    // steps); rewording that message would end the wait after one check.
    for (int64_t until = net::MonotonicNanos() + kExitGraceNs;;) {
      if (Exited(&status)) return Status::Error(Ended(status) + " (" + s.message() + ")");
      if (net::MonotonicNanos() >= until || s.message().find("closed") == std::string::npos) break;
      ::usleep(kExitPollUs);
    }
    return s;
  }
  for (const Record& r : got) {
    if (const auto* refusal = std::get_if<Refusal>(&r)) {
      // Closing leaves the records in place, so the refusal's text can still be read afterwards.
      CloseDescriptors(got);
      return Status::Error(refusal->error);
    }
  }
  // Reached only without a refusal; the caller's list grows by the whole batch, and its
  // descriptors become the caller's to close.
  out->insert(out->end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  return Status::Ok();
}

void Successor::Release() {
  // With no pid, the destructor's End returns at once and the successor lives on.
  pid_ = -1;
  channel_.Close();
}

bool Successor::Exited(int* status) {
  if (pid_ < 0) return false;
  // WNOHANG returns 0 while the child runs. The status is kept, since a second waitpid could not
  // fetch it again.
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  if (reaped_) *status = status_;
  return reaped_;
}

void Successor::End() {
  if (pid_ < 0) return;
  channel_.Close();
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait; without the retry the killed child could stay a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  reaped_ = false;
}

}  // namespace zelvar::upgrade
