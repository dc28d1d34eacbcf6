// The flags of start: each one writes its own setting with its default,
// in its long and short form, and the buffer size is kept within range.
#include "cmd/start_settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelvar::cmd {
namespace {

// Every field starts with a value other than its default, so a flag that fails to write its
// default at registration is noticed. Parse is not called at all.
TEST(StartSettingsTest, RegistrationSetsEveryDefault) {
  StartSettings settings{.bufferSize = 1, .apiBindPort = 2, .bindAddress = "x", .configPath = "y",
                         .debug = true, .useAPI = true, .quiet = true,
                         .defaultClientTimeout = 3, .defaultResolveTTL = 4,
                         .configString = "z", .encryptConfig = true, .envfile = "w"};
  flags::FlagSet set;
  RegisterStartFlags(set, &settings);
  // Comparing with a fresh StartSettings ties the defaults of the flags to those of the struct.
  // The checks after it pin the actual values, which could otherwise change in both places
  // unnoticed.
  EXPECT_EQ(settings, StartSettings());
  EXPECT_EQ(settings.bufferSize, 4096);
  EXPECT_EQ(settings.apiBindPort, 8080);
  EXPECT_EQ(settings.bindAddress, "0.0.0.0");
  EXPECT_EQ(settings.configPath, "./config");
  EXPECT_EQ(settings.defaultClientTimeout, 1000);
  EXPECT_EQ(settings.defaultResolveTTL, 30000);
  EXPECT_EQ(settings.envfile, "vexlorun.env");
}

// Each case changes one default-built copy and compares whole structs, so a flag that writes to a
// neighbouring setting fails as well as one that does not write its own.
TEST(StartSettingsTest, EachFlagWritesItsSetting) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(StartSettings&)> change;
  };
  // Numbers follow their prefix: "010" is octal and gives 8, 0x2000 gives 8192. Only the buffer
  // size has a range, so -1 is accepted as a port and -5 as a timeout. In "-aeC" the two switches
  // come first and C, which needs a value, takes the next word.
  const Case cases[] = {
      {{"-B", "100"}, [](StartSettings& s) { s.bufferSize = 100; }},
      {{"--bufferSize=0x2000"}, [](StartSettings& s) { s.bufferSize = 8192; }},
      {{"-p9090"}, [](StartSettings& s) { s.apiBindPort = 9090; }},
      {{"--apiBindPort", "-1"}, [](StartSettings& s) { s.apiBindPort = -1; }},
      {{"-b", "127.0.0.1"}, [](StartSettings& s) { s.bindAddress = "127.0.0.1"; }},
      {{"--bind=::1"}, [](StartSettings& s) { s.bindAddress = "::1"; }},
      {{"-c", "/etc/x"}, [](StartSettings& s) { s.configPath = "/etc/x"; }},
      {{"--configPath", ""}, [](StartSettings& s) { s.configPath = ""; }},
      {{"-d"}, [](StartSettings& s) { s.debug = true; }},
      {{"-a"}, [](StartSettings& s) { s.useAPI = true; }},
      {{"--api"}, [](StartSettings& s) { s.useAPI = true; }},
      {{"-q"}, [](StartSettings& s) { s.quiet = true; }},
      {{"-dq"}, [](StartSettings& s) { s.debug = s.quiet = true; }},
      {{"-t", "010"}, [](StartSettings& s) { s.defaultClientTimeout = 8; }},
      {{"--defaultClientTimeout=-5"}, [](StartSettings& s) { s.defaultClientTimeout = -5; }},
      {{"-T0"}, [](StartSettings& s) { s.defaultResolveTTL = 0; }},
      {{"--defaultResolveTTL", "+7"}, [](StartSettings& s) { s.defaultResolveTTL = 7; }},
      {{"-C", "{}"}, [](StartSettings& s) { s.configString = "{}"; }},
      {{"--configString={\"a\":1}"}, [](StartSettings& s) { s.configString = "{\"a\":1}"; }},
      {{"-e"}, [](StartSettings& s) { s.encryptConfig = true; }},
      {{"--encryptConfig=True"}, [](StartSettings& s) { s.encryptConfig = true; }},
      {{"-w", "room.env"}, [](StartSettings& s) { s.envfile = "room.env"; }},
      {{"--watchfile=a b"}, [](StartSettings& s) { s.envfile = "a b"; }},
      {{"-aeC", "e30="}, [](StartSettings& s) {
         s.useAPI = s.encryptConfig = true;
         s.configString = "e30=";
       }},
  };
  for (const Case& c : cases) {
    // Settings and flag set are new for each case, so nothing carries over from the one before.
    StartSettings settings;
    flags::FlagSet set;
    RegisterStartFlags(set, &settings);
    Status status = set.Parse(c.args);
    // A refused argument stops the test here, with the arguments and the parser's message in the
    // output.
    ASSERT_TRUE(status.ok()) << ::testing::PrintToString(c.args) << ": " << status.message();
    StartSettings want;
    c.change(want);
    EXPECT_EQ(settings, want) << ::testing::PrintToString(c.args);
  }
}

// The last value does not even fit in 64 bits, yet it must get the same message, bounds included,
// as 65536, which is just one too large.
TEST(StartSettingsTest, BufferSizeOutsideOneTo65535IsRefused) {
  for (const char* bad : {"0", "-1", "65536", "0x10000", "99999999999999999999"}) {
    StartSettings settings;
    flags::FlagSet set;
    RegisterStartFlags(set, &settings);
    EXPECT_EQ(set.Parse({"--bufferSize", bad}).message(),
              "invalid argument \"" + std::string(bad) +
                  "\" for --bufferSize: value out of range: must be between 1 and 65535");
    // Registration wrote 4096, and a refused value must not replace it.
    EXPECT_EQ(settings.bufferSize, 4096);
  }
  // Both ends of the range belong to it.
  for (int64_t good : {1, 65535}) {
    StartSettings settings;
    flags::FlagSet set;
    RegisterStartFlags(set, &settings);
    ASSERT_TRUE(set.Parse({"-B", std::to_string(good)}).ok());
    EXPECT_EQ(settings.bufferSize, good);
  }
}

}  // namespace
}  // namespace zelvar::cmd
