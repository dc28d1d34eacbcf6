// Placeholder until the watch-file supervisor lands.
#include <unistd.h>

#include "proxy/manager.h"

namespace zelvar::proxy {

void Manager::CheckExitSignal(const std::string& /*envFile*/) {
  while (true) pause();
}

}  // namespace zelvar::proxy
