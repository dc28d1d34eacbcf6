#include "peer/peer_options.h"

#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "peer/keys_file.h"

namespace zelvar::peer {
namespace {

// Bounds of the forwarding flags: every session holds a descriptor, and the
// kernel's default cap on descriptors per process (fs.nr_open) is about a
// million; a day is longer than any sensible idle time.
constexpr int64_t kMaxIdleTimeoutMs = 86400000;
// The help text quotes this number, so the two have to change together.
constexpr uint32_t kMaxSessions = 1000000;

// Succeeds only if the whole text is one decimal number within min and max, both included.
// from_chars skips no blanks and takes no plus sign, so "", " 8" and "+8" fail. On failure *out
// keeps its old value, which leaves the default in place.
template <typename T>
bool ParseNumber(const std::string& text, T min, T max, T* out) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // ec covers text without digits and overflow: "70000" for a uint16_t is reported as out of range
  // instead of wrapping to 4464. The end check catches trailing text, as in "80x", where parsing
  // stops at the x.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

std::string PeerUsage() {
  return "Usage: zelvar-peer --aesKey B64 --aesIV B64 --crcMagic B64 [flags]\n"
         "       zelvar-peer --keys-file PATH [flags]\n"
         "\n"
         "An upstream for zelvar proxies: unwraps every datagram it receives, answers\n"
         "its sender with the same payload, wrapped, and acknowledges every periodic\n"
         "heartbeat with a wrapped ACK packet. Runs until SIGINT or SIGTERM, then\n"
         "prints a summary line on standard error.\n"
         "\n"
         "With --forward it is the far end of a tunnel instead: each payload goes to\n"
         "the server HOST:PORT from a socket of its own per relay address (a session),\n"
         "and each answer of the server goes back to that relay address, wrapped.\n"
         "Heartbeats are acknowledged as in echo mode and never forwarded.\n"
         "\n"
         "Flags:\n"
         "  -a, --address IP     address to listen on (default 127.0.0.1)\n"
         "  -p, --port N         UDP port to listen on; 0 picks a free one (default 0)\n"
         "      --aesKey B64     AES key, 16, 24 or 32 bytes (required)\n"
         "      --aesIV B64      AES-CBC initialisation vector, 16 bytes (required)\n"
         "      --crcKey B64     CRC key (default empty)\n"
         "      --crcMagic B64   CRC magic, at least 4 bytes; 0 means the relay sends\n"
         "                       the bare form (required)\n"
         "      --udprandkey B64 random key of the heartbeat CRC (default empty)\n"
         "      --keys-file PATH read the key material from this file instead: a JSON\n"
         "                       object with the key fields of a proxy definition, or\n"
         "                       a definition document of one; flags show in the\n"
         "                       process list, where every local user sees them\n"
         "  -t, --threads N      receiving threads on the port, 1 to 64 (default 1)\n"
         "      --ack-value N    acknowledge with this fixed non-zero value instead of\n"
         "                       the heartbeat's sequence number\n"
         "      --no-ack         never acknowledge heartbeats\n"
         "  -f, --forward HOST:PORT\n"
         "                       forward payloads to this UDP server instead of echoing\n"
         "                       them (resolved once at start; IPv6 in brackets)\n"
         "      --idle-timeout MS\n"
         "                       close a session idle for longer than this many\n"
         "                       milliseconds (default 60000)\n"
         "      --max-sessions N sessions open at once, at most; beyond it a new relay\n"
         "                       address takes the place of the oldest session the\n"
         "                       server never answered, else of the least recently\n"
         "                       active one (default 10000, at most 1000000)\n"
         "  -q, --quiet          print neither refused datagrams, evicted sessions nor\n"
         "                       the summary\n"
         "  -h, --help           print this help\n"
         "\n"
         "Prints \"zelvar-peer: listening on IP:PORT\" on standard output when ready.\n";
}

ParseResult ParsePeerOptions(const std::vector<std::string>& args, PeerOptions* o,
                             std::string* error) {
  using Setter = std::function<bool(const std::string&)>;
  auto text = [](std::string* field) -> Setter {
    return [field](const std::string& v) {
      *field = v;
      return true;
    };
  };
  const std::map<std::string, Setter> valued = {
      {"address", text(&o->address)},
      {"aesKey", text(&o->aes_key)},
      {"aesIV", text(&o->aes_iv)},
      {"crcKey", text(&o->crc_key)},
      {"crcMagic", text(&o->crc_magic)},
      {"udprandkey", text(&o->udprandkey)},
      {"keys-file", text(&o->keys_file)},
      {"port", [o](const std::string& v) { return ParseNumber<uint16_t>(v, 0, 65535, &o->port); }},
      {"threads", [o](const std::string& v) { return ParseNumber(v, 1, 64, &o->threads); }},
      {"forward", text(&o->forward)},
      {"idle-timeout",
       [o](const std::string& v) {
         return ParseNumber<int64_t>(v, 1, kMaxIdleTimeoutMs, &o->idle_timeout_ms);
       }},
      {"max-sessions",
       [o](const std::string& v) {
         return ParseNumber<uint32_t>(v, 1, kMaxSessions, &o->max_sessions);
       }},
      {"ack-value",
       [o](const std::string& v) {
         return ParseNumber<uint32_t>(v, 1, 0xFFFFFFFFu, &o->ack_value);
       }},
  };
  const std::map<std::string, bool*> switches = {{"quiet", &o->quiet}, {"no-ack", &o->no_ack}};
  const std::map<std::string, std::string> shorthands = {
      {"-a", "address"}, {"-p", "port"}, {"-t", "threads"},
      {"-f", "forward"}, {"-q", "quiet"},  {"-h", "help"}};

  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name, value;
    bool has_value = false;
    const std::string& arg = args[i];
    if (auto s = shorthands.find(arg); s != shorthands.end()) {
      name = s->second;
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      name = arg.substr(2);
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
    } else {
      *error = "unexpected argument \"" + arg + "\"";
      return ParseResult::kError;
    }
    if (name == "help") return ParseResult::kHelp;
    if (auto sw = switches.find(name); sw != switches.end()) {
      if (has_value) {
        *error = "flag --" + name + " takes no value";
        return ParseResult::kError;
      }
      *sw->second = true;
      continue;
    }
    auto setter = valued.find(name);
    if (setter == valued.end()) {
      *error = "unknown flag \"" + arg + "\"";
      return ParseResult::kError;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = "flag --" + name + " needs a value";
        return ParseResult::kError;
      }
      value = args[++i];
    }
    if (!setter->second(value)) {
      *error = "invalid value \"" + value + "\" for --" + name;
      return ParseResult::kError;
    }
    seen.insert(name);
    if (name == "forward" && value.empty()) {
      *error = "flag --forward needs HOST:PORT";
      return ParseResult::kError;
    }
    if (name == "keys-file" && value.empty()) {
      *error = "flag --keys-file needs a path";
      return ParseResult::kError;
    }
  }
  if (!o->keys_file.empty()) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string warning;
    if (Status st = ReadKeysFile(o->keys_file, &fields, &warning); !st.ok()) {
      *error = "--keys-file " + o->keys_file + ": " + st.message();
      return ParseResult::kError;
    }
    for (const auto& [name, value] : fields) {
      if (seen.count(name) != 0) {
        *error = "--" + name + " is given both as a flag and in --keys-file " + o->keys_file;
        return ParseResult::kError;
      }
      valued.at(name)(value);
      seen.insert(name);
    }
    if (!warning.empty()) o->warnings.push_back(warning);
  }
  for (const char* required : {"aesKey", "aesIV", "crcMagic"}) {
    if (seen.count(required) == 0) {
      *error = std::string("missing --") + required +
               (o->keys_file.empty() ? "" : " (not in --keys-file either)");
      return ParseResult::kError;
    }
  }
  return ParseResult::kRun;
}

}  // namespace zelvar::peer
