// Command line of zelvar-peer: where to listen, the key material (base64, as
// in proxy definitions), how to answer, and the server to forward to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvar::peer {

struct PeerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string aes_key, aes_iv, crc_key, crc_magic, udprandkey;
  std::string keys_file;              // where the key material was read from, if anywhere
  std::vector<std::string> warnings;  // for standard error, before serving
  int threads = 1;
  bool quiet = false;
  bool no_ack = false;
  uint32_t ack_value = 0;  // 0: acknowledge with the heartbeat's sequence number
  // Forwarding: "HOST:PORT" of the server (empty: echo), how long a session
  // may stay idle, and how many sessions may be open at once.
  std::string forward;
  int64_t idle_timeout_ms = 60000;
  uint32_t max_sessions = 10000;
};

enum class ParseResult { kRun, kHelp, kError };

// Parses argv[1..]; flags take "--flag value" or "--flag=value". With
// --keys-file the key material is read from that file (peer/keys_file.h);
// a key given both there and as a flag is an error. On kError `*error`
// says what is wrong.
ParseResult ParsePeerOptions(const std::vector<std::string>& args, PeerOptions* options,
                             std::string* error);

// The text printed by --help.
std::string PeerUsage();

}  // namespace zelvar::peer
