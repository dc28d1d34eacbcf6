// ReturnFreeMemory: hands the heap memory that start-up freed (the parsed
// definitions documents, thousands of records copied into the registry)
// back to the system, so that a process hosting many proxies is not
// charged for its start-up for the rest of its life. Call it once the
// start-up definitions are registered; any thread.
#pragma once

namespace zelvar::cmd {

void ReturnFreeMemory();

}  // namespace zelvar::cmd
