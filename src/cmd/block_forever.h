// Parks the calling thread for the rest of the process's life: after start
// the process lives only through its background threads, and ends by an
// explicit exit (a fatal line, the watch-file supervisor) or a signal.
#pragma once

namespace zelvar::cmd {

[[noreturn]] void BlockForever();

}  // namespace zelvar::cmd
