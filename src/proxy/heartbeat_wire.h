// The heartbeat and ACK datagrams as they travel inside the wrapped format:
// 16 bytes of MagicSDP, an ACK value, a sequence number and the CRC-32 of
// the sequence number's four bytes followed by the proxy's random key. A
// heartbeat carries ACK value 0 (periodic) or the ACK it answers (reply);
// an ACK packet carries a non-zero ACK value. The relay writes heartbeats
// and reads ACKs; zelvar-peer reads heartbeats and writes ACKs, so both
// take the layout from here. Header only: the peer links no relay code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/big_endian.h"
#include "base/crc32.h"

namespace zelvar::proxy {

// The 32-bit marker that opens heartbeat and ACK datagrams.
inline constexpr uint32_t MagicSDP = 0xFFFF0001u;
inline constexpr size_t kHeartbeatLen = 16;

// Offsets of the four words.
inline constexpr size_t kHeartbeatAckAt = 4;
inline constexpr size_t kHeartbeatSeqAt = 8;
inline constexpr size_t kHeartbeatCrcAt = 12;

// The CRC word of a heartbeat whose sequence number is stored at `seq_be`.
inline uint32_t HeartbeatCrc(const uint8_t* seq_be, std::string_view udprandkey) {
  return Crc32(Crc32(0, seq_be, 4), udprandkey.data(), udprandkey.size());
}

// Writes the heartbeat with ACK value `ack` and sequence number `seq`.
inline void BuildHeartbeat(uint32_t ack, uint32_t seq, std::string_view udprandkey,
                           uint8_t out[kHeartbeatLen]) {
  StoreBE32(out, MagicSDP);
  StoreBE32(out + kHeartbeatAckAt, ack);
  StoreBE32(out + kHeartbeatSeqAt, seq);
  StoreBE32(out + kHeartbeatCrcAt, HeartbeatCrc(out + kHeartbeatSeqAt, udprandkey));
}

}  // namespace zelvar::proxy
