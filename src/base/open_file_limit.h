// Raising the open-file limit: the relay and zelvar-peer's forwarder open
// one socket per client, so a busy process needs far more descriptors than
// the usual soft limit. Called once at start, before other threads run.
#pragma once

#include "base/status.h"

namespace zelvar {

// Raises the soft RLIMIT_NOFILE to the hard limit. When the hard limit is
// unlimited and the kernel refuses that, the soft limit is raised to the
// kernel's per-process maximum instead. The limit is never lowered.
Status RaiseOpenFileLimit();

}  // namespace zelvar
