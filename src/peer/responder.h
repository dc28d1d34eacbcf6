// Responder: what the peer does with one received datagram. It unwraps it
// strictly, echoes ordinary payloads (or hands them to the forwarder),
// acknowledges periodic heartbeats with an ACK packet and leaves reply
// heartbeats unanswered (the relay answers every ACK with a heartbeat, so
// acknowledging those would never end). Read-only after construction: any
// number of threads may share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proxy/heartbeat_wire.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {

using proxy::kHeartbeatLen;

enum class Outcome {
  kPayload,    // an ordinary payload, for the caller to pass on (Unwrap)
  kEcho,       // answer: the payload, wrapped (Handle)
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

  // Unwraps one datagram (decrypted in place) and handles heartbeats: for
  // kPayload `*payload` views the payload inside `datagram`; for kAck the
  // wrapped ACK is written to `out` (AnswerCapacity(kHeartbeatLen) bytes)
  // and `*answer_len` set; for kRefused `*reason` says why. Never kEcho.
  Outcome Unwrap(std::span<uint8_t> datagram, std::span<uint8_t>* payload, uint8_t* out,
                 size_t* answer_len, std::string* reason) const;

  // Unwrap, with every payload echoed: kEcho writes the wrapped payload to
  // `out` (AnswerCapacity(datagram size) bytes). Never kPayload.
  Outcome Handle(std::span<uint8_t> datagram, uint8_t* out, size_t* answer_len,
                 std::string* reason) const;

 private:
  const tarsk_encrypt::Encrypter& encrypter_;
  std::string udprandkey_;
  bool no_ack_;
  uint32_t ack_value_;
};

}  // namespace zelvar::peer
