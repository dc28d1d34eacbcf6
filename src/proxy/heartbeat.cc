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

bool ProxyPart::sendHeartbeat(uint32_t ack, int64_t now) {
  // Unsigned arithmetic wraps to 0.
  const uint32_t seq = ++seqId;
  uint8_t hb[kHeartbeatLen];
  Proxy::buildHeartbeat(ack, seq, proxy.Udprandkey, hb);
  return handleClientPacket(kHeartbeatPacket, HeartbeatClient(), net::LocalAddress{},
                            std::span<const uint8_t>(hb, kHeartbeatLen), now);
}

// A periodic heartbeat is unacknowledged when the next one is due and no
// ACK with its sequence number came back (a heartbeat that could not be
// sent at all included). Only periodic heartbeats are timed: an upstream
// acknowledges those with their sequence number and never answers a reply
// heartbeat.
void ProxyPart::heartbeatLoop() {
  home->loop.AssertInLoopThread();
  if (frozen) return;  // the next process goes on with the sequence
  metrics::ProxyLatency::AwaitedHeartbeat& awaited = stats->Latency().awaitedHeartbeat;
  if (awaited.pending) stats->heartbeats_unacknowledged.Add(1);
  stats->heartbeats_sent.Add(1);
  const int64_t now = net::MonotonicNanos();
  sendHeartbeat(0, now);
  awaited = {true, seqId, now};
}

void ProxyPart::ackReceived(uint32_t ack, int64_t now) {
  metrics::ProxyLatency& latency = stats->Latency();
  metrics::ProxyLatency::AwaitedHeartbeat& awaited = latency.awaitedHeartbeat;
  if (!awaited.pending || ack != awaited.seq) return;  // late, or not for a periodic one
  awaited.pending = false;
  const int64_t rtt = now - awaited.sentNs;
  latency.heartbeat_rtt_seconds.Record(rtt);
  stats->heartbeat_last_rtt_seconds.Set(static_cast<uint64_t>(rtt / 1000));
}

}  // namespace zelvar::proxy
