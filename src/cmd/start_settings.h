// The settings of the start command, one per flag, and the registration of
// those flags. Parsing writes the settings once, before any thread starts;
// afterwards they are only read.
#pragma once

#include <cstdint>
#include <string>

#include "flags/flag_set.h"

namespace zelvar::cmd {

// Defaults of the start flags; launcher mode uses the same fixed values.
inline constexpr int64_t kDefaultBufferSize = 4096;
inline constexpr int64_t kDefaultApiBindPort = 8080;
inline constexpr const char* kDefaultBindAddress = "0.0.0.0";
inline constexpr const char* kDefaultConfigPath = "./config";
inline constexpr int64_t kDefaultClientTimeout = 1000;  // milliseconds
inline constexpr int64_t kDefaultResolveTTL = 30000;    // milliseconds
inline constexpr const char* kDefaultWatchFile = "vexlorun.env";

// Accepted datagram buffer sizes: a UDP payload never exceeds 65535 bytes,
// and a buffer of 0 bytes could not hold any datagram.
inline constexpr int64_t kMinBufferSize = 1;
inline constexpr int64_t kMaxBufferSize = 65535;

struct StartSettings {
  int64_t bufferSize = kDefaultBufferSize;  // bytes
  int64_t apiBindPort = kDefaultApiBindPort;
  std::string bindAddress = kDefaultBindAddress;
  std::string configPath = kDefaultConfigPath;
  bool debug = false;
  bool useAPI = false;
  bool quiet = false;
  int64_t defaultClientTimeout = kDefaultClientTimeout;  // milliseconds
  int64_t defaultResolveTTL = kDefaultResolveTTL;        // milliseconds
  std::string configString;
  bool encryptConfig = false;
  std::string envfile = kDefaultWatchFile;

  bool operator==(const StartSettings&) const = default;
};

// Adds the flags of start to `flags`, each writing one field of `settings`,
// and sets every field to its default.
void RegisterStartFlags(flags::FlagSet& flags, StartSettings* settings);

}  // namespace zelvar::cmd
