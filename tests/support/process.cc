/*
 * Starts a child program with its stdout and stderr on pipes, and lets a test wait for its output
 * or its end. One reader thread per child appends what arrives to two strings under a mutex and
 * wakes waiters through a condition variable. Waiting for the end also reaps the child and keeps
 * its status, which the running check, signalling and destruction build on. Temporary directories
 * for test files are made and removed here too.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelvar::testing {

std::string BinDir() { return ZELVAR_TEST_BIN_DIR; }
std::string ZelvarBinary() { return BinDir() + "/zelvar"; }
std::string PeerBinary() { return BinDir() + "/zelvar-peer"; }

Process::Process(std::vector<std::string> argv, std::string cwd) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile, where a stray write
  // end would delay end of file. The dup2 copies in the child lack the flag and survive execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> args;
  // Pointers into argv's own strings, gathered before the fork so that the child need not
  // allocate.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // A failed chdir or execv reaches Wait as exit status 127. A relative args[0] is looked up
    // from the new directory.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end, the reader would never see end of file.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  reader_ = std::thread([this] { ReadPipes(); });
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Joined before the closes below, as the reader still polls and reads these descriptors.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::ReadPipes() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, 200) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll skips negative descriptors, so the other pipe is served alone.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  pipes_closed_ = true;
  cv_.notify_all();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the reader drain what the process wrote before it ended.
      std::unique_lock<std::mutex> lock(mu_);
      // Bounded, since a descendant that inherited the pipes may hold them open.
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pipes_closed_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void Process::Signal(int sig) {
  // Running has just found the child unreaped, so its process id cannot have passed to another
  // process.
  if (Running()) kill(pid_, sig);
}

std::optional<std::string> Process::WaitForLine(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts at zero on each call, so a line returned earlier can match again.
  size_t scanned = 0;  // complete lines already tested
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    size_t start = 0;
    size_t line_no = 0;
    while (true) {
      size_t nl = out_.find('\n', start);
      if (nl == std::string::npos) break;
      if (line_no >= scanned) {
        std::string line = out_.substr(start, nl - start);
        ++scanned;
        // Runs with mu_ held: `pred` must not call Stdout, Stderr or StdoutLines.
        if (pred(line)) return line;
      }
      ++line_no;
      start = nl + 1;
    }
    // Tested after the scan, so the last complete lines still count.
    if (pipes_closed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::WaitForLineContaining(const std::string& needle,
                                                          std::chrono::milliseconds timeout) {
  return WaitForLine([&](const std::string& l) { return l.find(needle) != std::string::npos; },
                     timeout);
}

std::vector<std::string> Process::StdoutLines() {
  // Unlike WaitForLine, this includes an unterminated last line: "a\nb" gives "a" and "b".
  std::string all = Stdout();
  std::vector<std::string> lines;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Process::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

RunResult Run(std::vector<std::string> argv, std::chrono::milliseconds timeout, std::string cwd) {
  Process p(std::move(argv), std::move(cwd));
  RunResult r;
  auto st = p.Wait(timeout);
  if (!st) {
    p.Signal(SIGKILL);
    // Reaps the child and lets the reader finish, so output from before the kill is kept.
    p.Wait(std::chrono::seconds(10));
  } else {
    r.status = *st;
  }
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvar-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // Done before the iterator steps into a directory, which may be unreadable until then.
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string full = path_ + "/" + name;
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f << content;
  return full;
}

bool TempDir::Replace(const std::string& name, const std::string& content) const {
  const std::string next = Write(name + ".new", content);
  return std::rename(next.c_str(), (path_ + "/" + name).c_str()) == 0;
}

}  // namespace zelvar::testing
