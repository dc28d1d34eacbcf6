// The heartbeat of a proxy: periodic sealed datagrams to the upstream, sent
// through the relay as if from the mock client 127.0.0.255:1000, and an
// immediate reply heartbeat for every acknowledgement that comes back.

#include <cstring>

#include "base/crc32.h"
#include "proxy/proxy.h"
#include "proxy/clock.h"
#include "tarsk_encrypt/big_endian.h"

namespace zelvar::proxy {

using tarsk_encrypt::LoadBE32;
using tarsk_encrypt::StoreBE32;

void Proxy::buildHeartbeat(uint32_t ack, uint32_t seq, std::string_view udprandkey,
                           uint8_t out[16]) {
  StoreBE32(out, MagicSDP);
  StoreBE32(out + 4, ack);
  StoreBE32(out + 8, seq);
  const uint32_t crc = Crc32(Crc32(0, out + 8, 4), udprandkey.data(), udprandkey.size());
  StoreBE32(out + 12, crc);
}

Status Proxy::decodeAck(std::span<const uint8_t> packet, uint32_t* ack) {
  if (packet.size() < 16) return Status::Error("ACK packet length less than 16");
  uint32_t magic = LoadBE32(packet.data());
  if (magic != MagicSDP) {
    return Status::Error("ACK MagicSDP(" + std::to_string(magic) + ") != " +
                         std::to_string(MagicSDP));
  }
  uint32_t value = LoadBE32(packet.data() + 4);
  if (value == 0) return Status::Error("ACK is 0");
  *ack = value;
  return Status::Ok();
}

void Proxy::sendHeartbeat(uint32_t ack, int64_t now) {
  // Unsigned arithmetic wraps to 0.
  const uint32_t seq = ++seqId;
  uint8_t hb[16];
  buildHeartbeat(ack, seq, Udprandkey, hb);
  handleClientPacket(kHeartbeatPacket, hbMockUpstreamAddr, std::span<const uint8_t>(hb, 16), now);
}

void Proxy::heartbeatLoop() {
  stats->heartbeats_sent.Add(1);
  sendHeartbeat(0, MonotonicNanos());
}

}  // namespace zelvar::proxy
