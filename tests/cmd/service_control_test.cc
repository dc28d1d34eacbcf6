// Service control in the process itself: a stop signal is acted on while a
// reload waits on a name lookup that does not answer. Each case runs in a
// child process (a death test), since a stop ends the process.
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
#include "support/fake_lookup.h"
#include "support/net.h"
#include "support/process.h"

namespace zelvar::cmd {
namespace {

using namespace std::chrono_literals;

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
  lookup.Add("slow.test", "127.0.0.1");
  lookup.Hold("slow.test");
  proxy::Manager& manager = proxy::GetManager();
  manager.Configure(false, logger, "127.0.0.1", 4096, 1000, 30000);
  manager.Lookup = lookup.Fn();

  DefinitionReloader reloader(logger, dir.path());
  reloader.RegisterStartup({});
  PrepareServiceControl(logger, /*reload=*/true);
  StartServiceControl(logger, [&reloader] { reloader.Reload(); });

  dir.Write("a.json",
            "{\"proxyConfigs\":[{\"bindPort\":" + std::to_string(testing::FreeUdpPort()) +
                ",\"upstreamAddress\":\"slow.test\",\"upstreamPort\":9,\"name\":\"slow\","
                "\"aesKey\":\"MDEyMzQ1Njc4OWFiY2RlZg==\",\"aesIV\":\"ZmVkY2JhOTg3NjU0MzIxMA==\","
                "\"crcKey\":\"a2V5\",\"crcMagic\":\"EjRWeA==\"}]}");
  raise(SIGHUP);
  for (int i = 0; lookup.Waiting("slow.test") == 0; ++i) {
    if (i == 1000) std::_Exit(2);
    std::this_thread::sleep_for(10ms);
  }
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

}  // namespace
}  // namespace zelvar::cmd
