#include "cmd/block_forever.h"

#include <unistd.h>

namespace zelvar::cmd {

void BlockForever() {
  // No signal handler is installed, so pause() only returns if one is
  // added later; loop in that case.
  while (true) pause();
}

}  // namespace zelvar::cmd
