#include "cmd/safe_launch.h"

#include "base/open_file_limit.h"
#include "cmd/block_forever.h"
#include "cmd/definition_reloader.h"
#include "cmd/service_control.h"
#include "cmd/return_free_memory.h"
#include "cmd/entry_usage.h"
#include "cmd/start_settings.h"
#include "cmd/supervisor.h"
#include "log/logger.h"
#include "proxy/manager.h"
#include "proxy/proxy_config.h"
#include "proxy/service_state.h"

namespace zelvar::cmd {

void SafeLaunch(const std::vector<std::string>& args) {
  if (args.size() < 3) ExitWithEntryUsage();
  const std::string& definitionsText = args[1];
  const std::string& watchFile = args[2];

  (void)RaiseOpenFileLimit();
  log::Logger logger = log::Logger::New(log::Level::kFatal);
  PrepareServiceControl(logger, /*reload=*/false);

  std::vector<proxy::ProxyInstance> definitions = proxy::ParseConfigString(definitionsText, true);
  proxy::Manager& manager = proxy::GetManager();
  manager.Configure(false, logger, kDefaultBindAddress, kDefaultBufferSize, kDefaultClientTimeout,
                    kDefaultResolveTTL);
  proxy::GetServiceState().SetDefinitions(DistinctPorts(definitions));
  for (proxy::ProxyInstance& definition : definitions) {
    (void)manager.RegisterProxy(std::move(definition));
  }
  std::vector<proxy::ProxyInstance>().swap(definitions);
  ReturnFreeMemory();

  StartSupervisor(watchFile);
  // The definitions are arguments, which a reload could not re-read:
  // SIGHUP keeps its default.
  StartServiceControl(logger, nullptr);
  BlockForever();
}

}  // namespace zelvar::cmd
