/*
 * Binds each start setting to a long flag name, a one-letter form, a default and a help text.
 */
#include "cmd/start_settings.h"

namespace zelvar::cmd {

// The flags keep pointers into `s`, so it must outlive every parse of `flags`. Names and letters
// must stay distinct, since a repeat aborts the process at registration; letters are
// case-sensitive, so 'b' and 'B' can coexist. 'h' is left free for the help switch that Command
// adds later.
void RegisterStartFlags(flags::FlagSet& flags, StartSettings* s) {
  // The only number here with bounds: 1 and 65535 are the smallest and largest sizes the flag is
  // registered to accept.
  flags.Int64InRange(&s->bufferSize, "bufferSize", 'B', kDefaultBufferSize, kMinBufferSize,
                     kMaxBufferSize, "Datagrams buffer size");
  flags.Int64(&s->apiBindPort, "apiBindPort", 'p', kDefaultApiBindPort,
              "The port that zelvar api will bind to");
  flags.String(&s->bindAddress, "bind", 'b', kDefaultBindAddress, "Host to bind proxies and api");
  flags.String(&s->configPath, "configPath", 'c', kDefaultConfigPath,
               "Path to the folder containing the config files");
  flags.Switch(&s->debug, "debug", 'd', false, "Debug mode");
  flags.Switch(&s->useAPI, "api", 'a', false,
               "Start zelvar api for managing upstreams dinamically");
  flags.Switch(&s->quiet, "quiet", 'q', false, "Quiet mode (log level error)");
  flags.Int64(&s->defaultClientTimeout, "defaultClientTimeout", 't', kDefaultClientTimeout,
              "The default client timeout that the proxies will use");
  flags.Int64(&s->defaultResolveTTL, "defaultResolveTTL", 'T', kDefaultResolveTTL,
              "The default time that the proxies will keep the upstream ip resolution cached");
  flags.String(&s->configString, "configString", 'C', "", "Config JSON string");
  flags.Switch(&s->encryptConfig, "encryptConfig", 'e', false,
               "configString has Encrypted with base64");
  flags.String(&s->envfile, "watchfile", 'w', kDefaultWatchFile,
               "envfile for process communication");
}

}  // namespace zelvar::cmd
