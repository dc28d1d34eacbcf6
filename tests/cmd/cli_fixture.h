// Shared pieces of the command-line end-to-end tests: a temporary directory
// holding the watch file, definition documents, and readers of log output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/log_line.h"
#include "support/process.h"

namespace zelvar::testing {

inline constexpr std::chrono::seconds kLineTimeout{10};
// How long a process must stay up, silent, to count as "started and quiet".
inline constexpr std::chrono::milliseconds kSettleTime{700};

class CliTest : public ::testing::Test {
 protected:
  // Writes watch.env holding "roomId=test", so the watch-file supervisor
  // keeps the process up.
  CliTest();

  // Creates an empty sub-directory of the temporary directory.
  std::string MakeDir(const std::string& name) const;

  // "zelvar start -w <watch file> -b 127.0.0.1" followed by `extra`.
  std::vector<std::string> StartArgs(const std::vector<std::string>& extra) const;

  TempDir dir_;
  std::string watch_;
};

// One definition's JSON object: bind port, an upstream on loopback (by
// default a port where nothing listens), valid key material, heartbeat off.
std::string DefinitionJson(uint16_t bindPort, const std::string& name,
                           uint16_t upstreamPort = 9);
// {"proxyConfigs":[<definitions>]}
std::string Document(const std::vector<std::string>& definitions);

// The "bindPort" of each "proxy already loaded with the same bind port" line,
// in the order written.
std::vector<int64_t> DuplicatePorts(const std::string& out);

// Run() under a name that test fixtures (whose base has a Run()) can call.
inline RunResult RunCommand(std::vector<std::string> argv) { return Run(std::move(argv)); }

// The "name" of each "UDP Proxy started!" line, in the order written.
std::vector<std::string> StartedNames(const std::string& out);

// The index of the first line with the message, or -1.
int LineIndex(const std::vector<LogLine>& lines, const std::string& msg);

}  // namespace zelvar::testing
