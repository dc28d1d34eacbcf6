// Process: runs one of the project's binaries for an end-to-end test,
// capturing standard output and standard error, and ends it (by its own
// process id) when the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvar::testing {

// Directory of the built binaries (zelvar, zelvar-peer).
std::string BinDir();
std::string ZelvarBinary();
std::string PeerBinary();

class Process {
 public:
  // Starts argv[0] with the given arguments; `cwd` empty keeps the current
  // directory. Aborts the test binary if the program cannot be started.
  explicit Process(std::vector<std::string> argv, std::string cwd = "");
  ~Process();  // SIGKILLs the process if it still runs, then reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the process to end; returns its exit status (or 128+signal),
  // or nothing when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int sig);

  // Waits until a line of standard output satisfies `pred`; returns it.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout);
  // Waits until a standard output line contains `needle`.
  std::optional<std::string> WaitForLineContaining(const std::string& needle,
                                                   std::chrono::milliseconds timeout);

  std::vector<std::string> StdoutLines();
  std::string Stdout();
  std::string Stderr();

 private:
  void ReadPipes();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool pipes_closed_ = false;
  std::thread reader_;
};

struct RunResult {
  int status = -1;  // -1 when the process had to be killed
  std::string out;
  std::string err;
};

// Runs a command to its end (killing it after `timeout`).
RunResult Run(std::vector<std::string> argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string cwd = "");

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;
  // Writes `content` beside path()/name and renames it over that file, so
  // that a reader never sees it half written; false when that fails.
  bool Replace(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace zelvar::testing
