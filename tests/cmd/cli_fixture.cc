/*
 * Supplies the end-to-end tests with command lines and definition documents, and picks facts out
 * of the captured log text. DefinitionJson results are joined by Document into one JSON text,
 * while StartArgs points the command at the watch file that the constructor wrote. The log readers
 * compare whole messages, so a reworded log line gives an empty result or -1, not an error.
 */
#include "cmd/cli_fixture.h"

#include <filesystem>

namespace zelvar::testing {

CliTest::CliTest() { watch_ = dir_.Write("watch.env", "roomId=test\n"); }

std::string CliTest::MakeDir(const std::string& name) const {
  std::string path = dir_.path() + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

std::vector<std::string> CliTest::StartArgs(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {ZelvarBinary(), "start", "-w", watch_, "-b", "127.0.0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Values are pasted in without JSON escaping, so a name must not hold a quote or a backslash.
std::string DefinitionJson(uint16_t bindPort, const std::string& name, uint16_t upstreamPort) {
  // 16-byte AES key and IV, a 4-byte CRC magic.
  return "{\"bindPort\":" + std::to_string(bindPort) +
         ",\"upstreamAddress\":\"127.0.0.1\",\"upstreamPort\":" + std::to_string(upstreamPort) +
         ",\"name\":\"" + name +
         "\",\"aesKey\":\"MDLvPcS7Lhv6ZTFgE7GzHw==\",\"aesIV\":\"ZmVkY2JhOTg3NjU0MzIxMA==\""
         ",\"crcKey\":\"a2V5\",\"crcMagic\":\"EjRWeA==\",\"udprandkey\":\"cmFuZA==\"}";
}

std::string Document(const std::vector<std::string>& definitions) {
  std::string out = "{\"proxyConfigs\":[";
  for (size_t i = 0; i < definitions.size(); ++i) {
    // The comma goes before each element but the first, so an empty list still gives valid JSON,
    // {"proxyConfigs":[]}.
    if (i > 0) out += ',';
    out += definitions[i];
  }
  return out + "]}";
}

std::vector<int64_t> DuplicatePorts(const std::string& out) {
  std::vector<int64_t> ports;
  for (const LogLine& line : ParseLines(out)) {
    if (line.msg() == "proxy already loaded with the same bind port") {
      ports.push_back(line.Int("bindPort"));
    }
  }
  return ports;
}

std::vector<std::string> StartedNames(const std::string& out) {
  std::vector<std::string> names;
  for (const LogLine& line : ParseLines(out)) {
    if (line.msg() == "UDP Proxy started!") names.push_back(line.Str("name"));
  }
  return names;
}

// Check for -1 before comparing two results for order, since -1 sorts ahead of every real index.
int LineIndex(const std::vector<LogLine>& lines, const std::string& msg) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].msg() == msg) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zelvar::testing
