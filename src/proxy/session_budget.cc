/*
 * Derives the socket budget from the soft open-file limit once, on first use; raising the limit
 * later changes nothing.
 */
#include "proxy/session_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace zelvar::proxy {

// The larger value wins: 1024 gives 960, while 100 gives 50 instead of 36.
SessionBudget SessionBudget::ForLimit(int64_t limit) {
  if (limit < 0) return SessionBudget(INT64_MAX);
  // A small limit keeps half for the rest of the process.
  return SessionBudget(std::max<int64_t>(limit - kReserve, limit / 2));
}

SessionBudget& DefaultSessionBudget() {
  static SessionBudget* budget = [] {
    rlimit rl{};
    int64_t limit = -1;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<int64_t>(rl.rlim_cur);
    }
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    return new SessionBudget(SessionBudget::ForLimit(limit).max());
  }();
  return *budget;
}

}  // namespace zelvar::proxy
