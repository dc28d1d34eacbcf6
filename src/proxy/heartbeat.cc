// The heartbeat of a proxy: periodic sealed datagrams to the upstream, sent
// through the relay as if from the mock client 127.0.0.255:1000, and an
// immediate reply heartbeat for every acknowledgement that comes back. A
// proxy on several loops keeps it on its first part.

#include <cstring>

#include "base/big_endian.h"
#include "net/clock.h"
#include "proxy/heartbeat_wire.h"
#include "proxy/proxy.h"

namespace zelvar::proxy {

void Proxy::buildHeartbeat(uint32_t ack, uint32_t seq, std::string_view udprandkey,
                           uint8_t out[16]) {
  BuildHeartbeat(ack, seq, udprandkey, out);
}

Status Proxy::decodeAck(std::span<const uint8_t> packet, uint32_t* ack) {
  if (packet.size() < kHeartbeatLen) return Status::Error("ACK packet length less than 16");
  uint32_t magic = LoadBE32(packet.data());
  if (magic != MagicSDP) {
    return Status::Error("ACK MagicSDP(" + std::to_string(magic) + ") != " +
                         std::to_string(MagicSDP));
  }
  uint32_t value = LoadBE32(packet.data() + kHeartbeatAckAt);
  if (value == 0) return Status::Error("ACK is 0");
  *ack = value;
  return Status::Ok();
}

namespace {

// The client key the heartbeat's connection is filed under.
const net::UdpAddress& HeartbeatClient() {
  static const net::UdpAddress addr = [] {
    net::UdpAddress a;
    net::UdpAddress::Resolve("127.0.0.255:1000", &a);
    return a;
  }();
  return addr;
}

}  // namespace

void ProxyPart::sendHeartbeat(uint32_t ack, int64_t now) {
  // Unsigned arithmetic wraps to 0.
  const uint32_t seq = ++seqId;
  uint8_t hb[kHeartbeatLen];
  Proxy::buildHeartbeat(ack, seq, proxy.Udprandkey, hb);
  handleClientPacket(kHeartbeatPacket, HeartbeatClient(), net::LocalAddress{},
                     std::span<const uint8_t>(hb, kHeartbeatLen), now);
}

void ProxyPart::heartbeatLoop() {
  home->loop.AssertInLoopThread();
  stats->heartbeats_sent.Add(1);
  sendHeartbeat(0, net::MonotonicNanos());
}

}  // namespace zelvar::proxy
