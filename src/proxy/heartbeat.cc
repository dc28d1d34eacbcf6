// The heartbeat of a proxy: periodic sealed datagrams to the upstream, sent
// through the relay as if from the mock client 127.0.0.255:1000, and an
// immediate reply heartbeat for every acknowledgement that comes back.

#include <cstring>
#include <ctime>

#include "proxy/proxy.h"

#include "base/crc32.h"
#include "proxy/wall_clock.h"

namespace zelvar::proxy {
namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

void Proxy::buildHeartbeat(uint32_t ack, uint32_t seq, std::string_view udprandkey,
                           uint8_t out[16]) {
  PutU32(out, MagicSDP);
  PutU32(out + 4, ack);
  PutU32(out + 8, seq);
  const uint32_t crc = Crc32(Crc32(0, out + 8, 4), udprandkey.data(), udprandkey.size());
  PutU32(out + 12, crc);
}

Status Proxy::decodeAck(std::span<const uint8_t> packet, uint32_t* ack) {
  if (packet.size() < 16) return Status::Error("ACK packet length less than 16");
  uint32_t magic = GetU32(packet.data());
  if (magic != MagicSDP) {
    return Status::Error("ACK MagicSDP(" + std::to_string(magic) + ") != " +
                         std::to_string(MagicSDP));
  }
  uint32_t value = GetU32(packet.data() + 4);
  if (value == 0) return Status::Error("ACK is 0");
  *ack = value;
  return Status::Ok();
}

void Proxy::sendHeartbeat(uint32_t ack, int64_t now) {
  // One atomic step per heartbeat: the sequence field and its CRC agree and
  // no two heartbeats share a number; unsigned arithmetic wraps to 0.
  uint32_t seq = seqId.fetch_add(1, std::memory_order_relaxed) + 1;
  uint8_t hb[16];
  buildHeartbeat(ack, seq, Udprandkey, hb);
  handleClientPacket(kHeartbeatPacket, hbMockUpstreamAddr, std::span<const uint8_t>(hb, 16), now);
}

void Proxy::heartbeatLoop() {
  if (closed.load(std::memory_order_acquire)) return;
  sendHeartbeat(0, WallClockNanos());
}

}  // namespace zelvar::proxy
