// Service control in the process itself: a stop signal is acted on while a
// reload waits on a name lookup that does not answer, and a reload stops
// changing proxies once a graceful stop has begun. Each case runs in a
// child process (a death test): a stop ends the process, and a drain is
// never undone.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cmd/definition_reloader.h"
#include "cmd/service_control.h"
#include "log/logger.h"
#include "proxy/manager.h"
#include "proxy/proxy_config.h"
#include "proxy/service_state.h"
#include "support/fake_lookup.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar::cmd {
namespace {

using namespace std::chrono_literals;

// A definitions document with one proxy on `bindPort` relaying to
// `upstream`:`upstreamPort`.
std::string OneDefinition(uint16_t bindPort, const std::string& upstream, int upstreamPort) {
  return "{\"proxyConfigs\":[{\"bindPort\":" + std::to_string(bindPort) +
         ",\"upstreamAddress\":\"" + upstream +
         "\",\"upstreamPort\":" + std::to_string(upstreamPort) +
         ",\"name\":\"p\",\"aesKey\":\"MDEyMzQ1Njc4OWFiY2RlZg==\","
         "\"aesIV\":\"ZmVkY2JhOTg3NjU0MzIxMA==\",\"crcKey\":\"a2V5\",\"crcMagic\":\"EjRWeA==\"}]}";
}

// Waits (bounded) until a lookup of `host` is held; ends the child with 2
// when none comes.
void AwaitHeldLookup(const testing::FakeLookup& lookup, const std::string& host) {
  for (int i = 0; lookup.Waiting(host) == 0; ++i) {
    if (i == 1000) std::_Exit(2);
    std::this_thread::sleep_for(10ms);
  }
}

// Configures the process's Manager on loopback with `lookup`, in which
// slow.test names 127.0.0.1 and every lookup of it is held.
void HoldSlowLookups(const log::Logger& logger, testing::FakeLookup* lookup) {
  lookup->Add("slow.test", "127.0.0.1");
  lookup->Hold("slow.test");
  proxy::Manager& manager = proxy::GetManager();
  manager.Configure(false, logger, "127.0.0.1", 4096, 1000, 30000);
  manager.Lookup = lookup->Fn();
}

// In the child: a relay whose definitions directory gains a proxy with an
// upstream whose lookup is held; SIGHUP reloads it, and `sig` comes while
// that reload waits. Ends with 2 when the reload never gets to the lookup
// and with 3 when the stop is not acted on.
[[noreturn]] void StopDuringAHeldReload(const std::string& drainSeconds, int sig) {
  setenv("ZELVAR_DRAIN_SECONDS", drainSeconds.c_str(), 1);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  const log::Logger logger;  // fatal only: the child writes no lines
  testing::TempDir dir;
  testing::FakeLookup lookup;
  HoldSlowLookups(logger, &lookup);

  DefinitionReloader reloader(logger, dir.path());
  reloader.RegisterStartup({});
  PrepareServiceControl(logger, /*reload=*/true);
  StartServiceControl(logger, [&reloader] { reloader.Reload(); });

  dir.Write("a.json", OneDefinition(testing::FreeUdpPort(), "slow.test", 9));
  raise(SIGHUP);
  AwaitHeldLookup(lookup, "slow.test");
  // The reload has read the directory: nothing is left behind.
  std::filesystem::remove_all(dir.path());
  raise(sig);
  std::this_thread::sleep_for(10s);
  std::_Exit(3);
}

TEST(ServiceControlDeathTest, AStopIsActedOnWhileAReloadWaitsOnALookup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    const char* drainSeconds;
    int sig;
    std::function<bool(int)> ended;
  } cases[] = {
      {"drain: no session, status 0", "30", SIGTERM, ::testing::ExitedWithCode(0)},
      {"no drain: by the signal", "0", SIGINT, ::testing::KilledBySignal(SIGINT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(StopDuringAHeldReload(c.drainSeconds, c.sig), c.ended, "");
  }
}

// In the child: a reload that starts a new proxy (its lookup held) and then
// would restart a changed one; a graceful stop begins while the lookup
// waits. Ends with 0 when the changed proxy still runs as it did, 1 when
// the reload restarted it.
[[noreturn]] void DrainBeginsDuringAHeldReload() {
  const log::Logger logger;
  testing::TempDir dir;
  testing::FakeLookup lookup;
  HoldSlowLookups(logger, &lookup);
  proxy::Manager& manager = proxy::GetManager();
  const uint16_t kept = testing::FreeUdpPort();
  dir.Write("b.json", OneDefinition(kept, "127.0.0.1", 9));
  DefinitionReloader reloader(logger, dir.path());
  reloader.RegisterStartup(proxy::LoadProxyConfigsFromConfigFiles(dir.path()));
  const proxy::Manager::Registration before = manager.RegistrationOf(proxy::Manager::Key(kept));

  dir.Write("a.json", OneDefinition(testing::FreeUdpPort(), "slow.test", 9));
  dir.Write("b.json", OneDefinition(kept, "127.0.0.1", 10));
  std::thread reload([&reloader] { reloader.Reload(); });
  AwaitHeldLookup(lookup, "slow.test");
  proxy::GetServiceState().StartDrain();
  lookup.Release("slow.test");
  reload.join();
  std::filesystem::remove_all(dir.path());
  std::_Exit(manager.RegistrationOf(proxy::Manager::Key(kept)) == before ? 0 : 1);
}

TEST(ServiceControlDeathTest, AReloadChangesNothingMoreOnceADrainHasBegun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DrainBeginsDuringAHeldReload(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvar::cmd
