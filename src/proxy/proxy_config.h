// Readers of definition documents ({"proxyConfigs":[...]}) from a string,
// a file or a directory, CheckError, which ends the process when start-up
// input cannot be read, and CheckPorts, which every registration applies
// to a definition, whatever its source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "proxy/proxy_instance.h"

namespace zelvar::proxy {

// The decoded document.
struct ProxyConfig {
  std::vector<ProxyInstance> ProxyConfigs;
};

// Decodes a definition document. Text that is not well-formed JSON gives an
// empty list; values of the wrong kind leave their field zero or empty.
std::vector<ProxyInstance> DecodeProxyConfig(std::string_view text);

// Decodes `text` (first from base64 when `base64` is on; a base64 error ends
// the process through CheckError).
std::vector<ProxyInstance> ParseConfigString(std::string_view text, bool base64);

// Reads and decodes one file; a read error ends the process.
std::vector<ProxyInstance> ParseConfig(const std::string& path);

// Reads every entry of `dir` that is not a directory, in byte order of the
// names, and concatenates their definitions. A listing or read error ends
// the process.
std::vector<ProxyInstance> LoadProxyConfigsFromConfigFiles(const std::string& dir);

// Reads `dir` like LoadProxyConfigsFromConfigFiles, for a reload: nothing
// ends the process, and a file that is not a JSON object is an error too.
// `out` is written only on success, and so is `files` when given: the path
// of the file each definition of `out` came from, in the same order.
Status ReadProxyConfigDir(const std::string& dir, std::vector<ProxyInstance>* out,
                          std::vector<std::string>* files = nullptr);

// Whether the definition's ports are UDP ports, 0 to 65535 (a bindPort of
// 0 listens on a port the system picks; the API requires both ports). The
// error names the field by its JSON key ("bindPort: must be 65535 or
// less"). Any thread.
Status CheckPorts(const ProxyInstance& definition);

// Returns when `status` is ok; otherwise writes the fatal line "error" with
// the field "error" through a logger of its own and ends with status 1.
void CheckError(const Status& status);

}  // namespace zelvar::proxy
