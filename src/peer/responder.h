// Responder: what the peer does with one received datagram. It unwraps it
// strictly, echoes ordinary payloads, acknowledges periodic heartbeats with
// an ACK packet and leaves reply heartbeats unanswered (the relay answers
// every ACK with a heartbeat, so acknowledging those would never end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {

// Marker that opens heartbeats and ACK packets.
inline constexpr uint32_t kMagicSdp = 0xFFFF0001;
inline constexpr size_t kHeartbeatLen = 16;

enum class Outcome {
  kEcho,       // answer: the payload, wrapped
  kAck,        // answer: a wrapped ACK packet
  kHeartbeat,  // periodic heartbeat left unacknowledged (--no-ack)
  kReply,      // reply heartbeat; never answered
  kRefused,    // malformed; `reason` says why
};

class Responder {
 public:
  // `udprandkey` is the decoded random key of the heartbeat CRC; `ack_value`
  // 0 acknowledges with the heartbeat's sequence number (1 for number 0).
  Responder(const tarsk_encrypt::Encrypter& encrypter, std::string udprandkey, bool no_ack,
            uint32_t ack_value);

  // Space `out` must have for a datagram of `len` bytes.
  static size_t AnswerCapacity(size_t len) {
    return tarsk_encrypt::Encrypter::MaxWrappedSize(len < kHeartbeatLen ? kHeartbeatLen : len);
  }

  // Handles one datagram (decrypted in place). For kEcho and kAck writes the
  // wrapped answer to `out` and sets `*answer_len`; for kRefused sets
  // `*reason`.
  Outcome Handle(std::span<uint8_t> datagram, uint8_t* out, size_t* answer_len,
                 std::string* reason) const;

 private:
  const tarsk_encrypt::Encrypter& encrypter_;
  std::string udprandkey_;
  bool no_ack_;
  uint32_t ack_value_;
};

}  // namespace zelvar::peer
