// CPU time and resident memory of another process, read from /proc: the
// load generator samples the relay at the start and end of its measured
// window to charge the relay's CPU to the round trips of that window.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zelvar::bench {

struct ProcSample {
  bool ok = false;
  double cpu_seconds = 0;  // user + system of all threads, exited ones included
  int64_t rss_kib = 0;     // VmRSS
  int64_t hwm_kib = 0;     // VmHWM, the peak of VmRSS
  int64_t threads = 0;
};

// Reads /proc/<pid>/stat (utime + stime) and /proc/<pid>/status.
ProcSample SampleProcess(pid_t pid);

}  // namespace zelvar::bench
