/*
 * Checks the heartbeat wire format on plain buffers, without a socket or a running proxy. Literal
 * packets go through the decoder. Built heartbeats are compared with expected big-endian bytes and
 * with a CRC computed separately through zlib.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "proxy/proxy.h"

namespace zelvar::proxy {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

// Length is checked first, then the magic, then the ack: sixteen zero bytes fail on the magic,
// although their ack is 0 too. Seventeen bytes pass, so 16 is a minimum.
TEST(DecodeAckTest, AcceptsAndRefuses) {
  struct Case {
    std::vector<uint8_t> packet;
    std::string error;  // empty: accepted
    uint32_t ack;
  } cases[] = {
      {Bytes({0xFF, 0xFF, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}), "", 7},
      {Bytes({0xFF, 0xFF, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9, 9, 9, 9, 9, 9, 9, 9}), "", 0xFFFFFFFF},
      {Bytes({0xFF, 0xFF, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}), "ACK packet length less than 16", 0},
      {{}, "ACK packet length less than 16", 0},
      {std::vector<uint8_t>(16, 0), "ACK MagicSDP(0) != 4294901761", 0},
      {Bytes({0xFF, 0xFF, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}),
       "ACK MagicSDP(4294901762) != 4294901761", 0},
      {Bytes({0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "ACK is 0", 0},
  };
  for (const auto& c : cases) {
    uint32_t ack = 0;
    Status st = Proxy::decodeAck(c.packet, &ack);
    EXPECT_EQ(st.message(), c.error);
    // For refused packets the output value is left unchecked.
    if (c.error.empty()) {
      EXPECT_EQ(ack, c.ack);
    }
  }
}

TEST(BuildHeartbeatTest, LayoutAndCrc) {
  uint8_t hb[16];
  Proxy::buildHeartbeat(7, 101, "", hb);
  EXPECT_EQ(std::vector<uint8_t>(hb, hb + 12),
            Bytes({0xFF, 0xFF, 0x00, 0x01, 0, 0, 0, 7, 0, 0, 0, 101}));
  uint8_t seq[4] = {0, 0, 0, 101};
  uint32_t crc = static_cast<uint32_t>(crc32(0, seq, 4));
  EXPECT_EQ(hb[12], crc >> 24);
  EXPECT_EQ(hb[15], crc & 0xFF);

  // The random key follows the sequence bytes in the CRC input.
  Proxy::buildHeartbeat(0, 0xFFFFFFFF, "key", hb);
  // Seven bytes: the sequence, then the key without its terminating NUL. The magic and the ack
  // stay outside the checksum.
  uint8_t input[7] = {0xFF, 0xFF, 0xFF, 0xFF, 'k', 'e', 'y'};
  crc = static_cast<uint32_t>(crc32(0, input, 7));
  EXPECT_EQ((uint32_t{hb[12]} << 24) | (uint32_t{hb[13]} << 16) | (uint32_t{hb[14]} << 8) | hb[15],
            crc);
}

}  // namespace
}  // namespace zelvar::proxy
