/*
 * Sorts a datagram in steps: unwrap it, tell heartbeats from payloads by length and marker, check
 * the heartbeat's CRC, then look at its ACK value. Handle builds on Unwrap and adds only the echo,
 * so both treat heartbeats alike and write their answer to the same buffer.
 */
#include "peer/responder.h"

#include <utility>

#include "base/big_endian.h"

namespace zelvar::peer {

Responder::Responder(const tarsk_encrypt::Encrypter& encrypter, std::string udprandkey, bool no_ack,
                     uint32_t ack_value)
    : encrypter_(encrypter),
      udprandkey_(std::move(udprandkey)),
      no_ack_(no_ack),
      ack_value_(ack_value) {}

Outcome Responder::Handle(std::span<uint8_t> datagram, uint8_t* out, size_t* answer_len,
                          std::string* reason) const {
  std::span<uint8_t> payload;
  const Outcome outcome = Unwrap(datagram, &payload, out, answer_len, reason);
  if (outcome != Outcome::kPayload) return outcome;
  *answer_len = encrypter_.EncryptFramedTo(payload, out);
  return Outcome::kEcho;
}

Outcome Responder::Unwrap(std::span<uint8_t> datagram, std::span<uint8_t>* payload_out,
                          uint8_t* out, size_t* answer_len, std::string* reason) const {
  std::span<uint8_t> payload;
  if (Status st = encrypter_.DecryptStrict(datagram, &payload); !st.ok()) {
    *reason = st.message();
    return Outcome::kRefused;
  }
  // The length is tested first, so the marker is never read from a payload too short to hold it.
  if (payload.size() != kHeartbeatLen || LoadBE32(payload.data()) != proxy::MagicSDP) {
    *payload_out = payload;
    return Outcome::kPayload;
  }

  // Heartbeat: marker, ACK value, sequence number, CRC-32 of the sequence
  // number's bytes followed by the random key.
  const uint32_t ack = LoadBE32(payload.data() + proxy::kHeartbeatAckAt);
  const uint32_t seq = LoadBE32(payload.data() + proxy::kHeartbeatSeqAt);
  const uint32_t crc = proxy::HeartbeatCrc(payload.data() + proxy::kHeartbeatSeqAt, udprandkey_);
  // The CRC is checked before the ACK value is acted on, so a damaged heartbeat is neither
  // answered nor counted as a reply.
  if (LoadBE32(payload.data() + proxy::kHeartbeatCrcAt) != crc) {
    *reason = "heartbeat CRC mismatch (is --udprandkey right?)";
    return Outcome::kRefused;
  }
  if (ack != 0) return Outcome::kReply;
  if (no_ack_) return Outcome::kHeartbeat;

  // ACK packet: marker, non-zero ACK value, then the heartbeat's sequence
  // number and CRC, which the relay does not examine.
  uint8_t packet[kHeartbeatLen];
  StoreBE32(packet, proxy::MagicSDP);
  // With no fixed value, sequence number 7 is acknowledged with 7 and 0 with 1, because an ACK
  // field of 0 would mark a periodic heartbeat.
  StoreBE32(packet + proxy::kHeartbeatAckAt, ack_value_ != 0 ? ack_value_ : (seq != 0 ? seq : 1));
  std::copy(payload.begin() + proxy::kHeartbeatSeqAt, payload.end(), packet + 8);
  *answer_len = encrypter_.EncryptFramedTo({packet, kHeartbeatLen}, out);
  return Outcome::kAck;
}

}  // namespace zelvar::peer
