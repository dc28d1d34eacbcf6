/*
 * Has glibc trim free heap memory, keeping no padding on top.
 */
#include "cmd/return_free_memory.h"

#include <malloc.h>

namespace zelvar::cmd {

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace zelvar::cmd
