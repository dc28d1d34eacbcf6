/*
 * Lifts the process's soft descriptor limit as far as the kernel accepts, reporting a failed
 * system call as an error Status.
 */
#include "base/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace zelvar {
namespace {

Status Errno(const char* what) { return Status::Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Errno("getrlimit");
  if (limit.rlim_cur == limit.rlim_max) return Status::Ok();
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return Status::Ok();
  // A refused finite hard limit ends here; only an unlimited one falls back to nr_open.
  if (limit.rlim_max != RLIM_INFINITY) return Errno("setrlimit");
  // Linux caps descriptors at fs.nr_open, even with an unlimited hard limit.
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long nr_open = 0;
  if (!(in >> nr_open) || nr_open <= limit.rlim_cur) return Errno("setrlimit");
  // The hard limit stays unlimited: a soft limit of 1024 with nr_open at 1048576 becomes 1048576.
  raised.rlim_cur = static_cast<rlim_t>(nr_open);
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return Errno("setrlimit");
  return Status::Ok();
}

}  // namespace zelvar
