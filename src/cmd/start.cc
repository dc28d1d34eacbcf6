#include "cmd/start.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "api/api.h"
#include "base/open_file_limit.h"
#include "cmd/block_forever.h"
#include "cmd/definition_reloader.h"
#include "cmd/return_free_memory.h"
#include "cmd/service_control.h"
#include "cmd/supervisor.h"
#include "cmd/upgrade.h"
#include "log/logger.h"
#include "net/hold_limit.h"
#include "net/io_backend.h"
#include "proxy/manager.h"
#include "proxy/proxy_config.h"
#include "proxy/service_state.h"

namespace zelvar::cmd {

StartSettings& Settings() {
  static StartSettings* settings = new StartSettings();  // lives until exit
  return *settings;
}

std::unique_ptr<flags::Command> NewStartCmd() {
  auto start = std::make_unique<flags::Command>(
      "start", "starts UDP proxy",
      "Starts UDP proxy with the specified arguments. You can use\n"
      "environment variables to override configuration keys.",
      // Positional words are accepted and ignored.
      [](const std::vector<std::string>& /*args*/) { RunStart(Settings()); });
  RegisterStartFlags(start->Flags(), &Settings());
  return start;
}

void RunStart(const StartSettings& s) {
  // Failing to raise the limit is not fatal: the process still works with
  // fewer clients.
  (void)RaiseOpenFileLimit();
  log::Level level = s.debug ? log::Level::kDebug : log::Level::kInfo;
  if (s.quiet) level = log::Level::kError;
  log::Logger logger = log::Logger::New(level);
  PrepareServiceControl(logger, /*reload=*/true);
  log::Logger startLogger = logger.With({log::Bool("debug", s.debug), log::Bool("quiet", s.quiet)});

  // Credentials that cannot serve end the process before anything runs.
  api::ApiCredentials credentials;
  if (s.useAPI) credentials = api::ApiCredentials::Load(logger, s.apiBindPort);

  std::vector<proxy::ProxyInstance> definitions =
      proxy::ParseConfigString(s.configString, s.encryptConfig);
  // Definitions from the directory can be read again (SIGHUP); those of
  // the command line cannot change.
  const bool fromDirectory = definitions.empty();
  if (fromDirectory) definitions = proxy::LoadProxyConfigsFromConfigFiles(s.configPath);
  if (definitions.empty()) {
    // With the API on, proxies can still be added at run time.
    if (!s.useAPI) startLogger.Fatal("no proxy config loaded");
    startLogger.Warn("no proxy config loaded");
  }

  // Which kernel interface the event loops wait with (ZELVAR_IO, or the
  // default, or epoll when io_uring is unavailable) and why; on io_uring,
  // how long a busy loop may hold a datagram back (ZELVAR_HOLD_US).
  const net::IoChoice& io = net::ProcessIoChoice();
  if (io.backend == net::IoBackend::kUring) {
    logger.Info("event loop backend",
                {log::Str("backend", net::IoBackendName(io.backend)), log::Str("reason", io.reason),
                 log::Int("holdUs", net::ProcessHoldLimit().ns / 1000)});
  } else {
    logger.Info("event loop backend", {log::Str("backend", net::IoBackendName(io.backend)),
                                       log::Str("reason", io.reason)});
  }

  proxy::Manager& manager = proxy::GetManager();
  manager.Configure(s.debug, logger, s.bindAddress, s.bufferSize, s.defaultClientTimeout,
                    s.defaultResolveTTL);
  // Registration logs its own failures; the next definition is still tried.
  // A process an upgrade started takes the proxies over instead.
  std::shared_ptr<DefinitionReloader> reloader;
  TakenOver taken;
  if (StartedByUpgrade()) {
    if (fromDirectory) reloader = std::make_shared<DefinitionReloader>(logger, s.configPath);
    proxy::GetServiceState().SetDefinitions(DistinctPorts(definitions));
    if (Status st = TakeOver(logger, reloader.get(), &taken); !st.ok()) {
      startLogger.Fatal("upgrade failed", {log::Err(st.message())});
    }
  } else if (fromDirectory) {
    reloader = std::make_shared<DefinitionReloader>(logger, s.configPath);
    reloader->RegisterStartup(std::move(definitions));
  } else {
    proxy::GetServiceState().SetDefinitions(DistinctPorts(definitions));
    for (proxy::ProxyInstance& definition : definitions) {
      (void)manager.RegisterProxy(std::move(definition));
    }
  }
  std::vector<proxy::ProxyInstance>().swap(definitions);
  ReturnFreeMemory();

  StartSupervisor(s.envfile, std::move(taken.watch));

  // Lives as long as the process: this frame never returns.
  std::unique_ptr<api::API> api;
  if (s.useAPI) {
    log::Logger apiLogger = logger.With(
        {log::Str("bind address", s.bindAddress), log::Int("bind port", s.apiBindPort)});
    api = api::GetAPI(s.bindAddress, s.apiBindPort, s.debug, apiLogger, std::move(credentials));
    if (taken.api >= 0) api->http.Inherit(std::exchange(taken.api, -1));
    if (taken.probes >= 0 && api->probes != nullptr) {
      api->probes->Inherit(std::exchange(taken.probes, -1));
    }
    api->Start();
  }
  // Sockets of an API this process does not run.
  for (int fd : {taken.api, taken.probes}) {
    if (fd >= 0) ::close(fd);
  }
  // The API's token, if any, is read again on every SIGHUP, wherever the
  // definitions come from.
  const api::ApiCredentials* apiCredentials = api ? &api->credentials : nullptr;
  StartServiceControl(logger, [reloader, logger, apiCredentials] {
    if (apiCredentials != nullptr) apiCredentials->ReloadToken(logger);
    if (reloader) {
      reloader->Reload();
    } else {
      logger.Warn("reload ignored", {log::Str("reason", "the definitions come from --configString")});
    }
  }, [logger, sources = UpgradeSources{api.get(), reloader.get()}] { RunUpgrade(logger, sources); });
  BlockForever();
}

}  // namespace zelvar::cmd
