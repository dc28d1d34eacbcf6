// RelayFixture: a proxy built in-process in front of a fake upstream socket
// that speaks the wrapped format with the same key material. Its names are
// looked up by `lookup_`, never by the network's name servers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "proxy/proxy.h"
#include "support/fake_lookup.h"
#include "support/log_line.h"
#include "support/net.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::proxy {

inline constexpr char kAesKey[] = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes
inline constexpr char kAesIV[] = "ZmVkY2JhOTg3NjU0MzIxMA==";   // 16 bytes
inline constexpr char kCrcKey[] = "a2V5";
inline constexpr char kCrcMagic[] = "EjRWeA==";  // 0x12345678
inline constexpr char kRandKey[] = "cmFuZA==";

struct ProxyOptions {
  int64_t clientTimeoutMs = 60000;
  int64_t resolveTtlMs = -1;
  int64_t heartbeatMs = -1;
  int64_t bufferSize = 4096;
  std::string bindAddress = "127.0.0.1";
  std::string upstreamAddress = "127.0.0.1";
  int64_t upstreamPort = -1;  // -1: the fixture's upstream
  int64_t bindPort = -1;      // -1: a free port
  AdmissionLimits limits{};   // none by default
  EvictionBoard* board = nullptr;  // null: the process's
  int64_t loops = 0;               // the definition's `loops`
  // Sockets handed over by another proxy (Proxy::InheritedListeners).
  std::vector<int> inheritedListeners{};
};

struct UpstreamDatagram {
  std::string payload;  // unwrapped
  uint16_t from_port = 0;
  // Length as received, before unwrapping, so it can be compared with the payload's size.
  size_t wire_size = 0;
};

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    logger_ = log::Logger::New(log::Level::kDebug, sink_);
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null `codec_`.
    ASSERT_TRUE(tarsk_encrypt::GetEncrypter(false, logger_, kAesKey, kAesIV, kCrcKey, kCrcMagic,
                                            &codec_)
                    .ok());
  }

  std::unique_ptr<Proxy> StartProxy(const ProxyOptions& o = {}) {
    bind_port_ = o.bindPort >= 0 ? static_cast<uint16_t>(o.bindPort) : testing::FreeUdpPort();
    std::unique_ptr<Proxy> p;
    Status st = GetProxy(true, logger_, bind_port_, o.bindAddress, o.upstreamAddress,
                         o.upstreamPort >= 0 ? o.upstreamPort : upstream_.port(), o.bufferSize,
                         o.clientTimeoutMs * 1000000, o.resolveTtlMs * 1000000, kAesKey, kAesIV,
                         kCrcKey, kCrcMagic, kRandKey, o.heartbeatMs * 1000000, &p);
    EXPECT_TRUE(st.ok()) << st.message();
    if (p) {
      p->Lookup = lookup_.Fn();
      p->Limits = std::make_unique<const AdmissionLimits>(o.limits);
      p->Loops = o.loops;
      p->InheritedListeners = o.inheritedListeners;
      if (o.board != nullptr) p->Board = o.board;
      p->Start();
    }
    return p;
  }

  // Next datagram at the upstream, unwrapped.
  std::optional<UpstreamDatagram> UpstreamReceive(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto d = upstream_.Receive(timeout);
    if (!d) return std::nullopt;
    std::vector<uint8_t> buf(d->data.begin(), d->data.end());
    auto payload = codec_->Decrypt(buf);
    return UpstreamDatagram{std::string(payload.begin(), payload.end()), d->from_port,
                            d->data.size()};
  }

  // Sends `payload` from `client` to `bindPort` (0: the fixture's proxy);
  // the upstream source port it arrived from, or 0 when it did not arrive.
  uint16_t Relay(testing::UdpSocket& client, const std::string& payload, uint16_t bindPort = 0) {
    client.SendTo(payload, "127.0.0.1", bindPort ? bindPort : bind_port_);
    auto up = UpstreamReceive(std::chrono::seconds(3));
    if (!up) return 0;
    EXPECT_EQ(up->payload, payload);
    return up->from_port;
  }

  void UpstreamAnswer(uint16_t port, const std::string& payload) {
    // EncryptFramedTo gets a bare pointer and no capacity, so the buffer has the maximum wrapped
    // size; only the `n` bytes written are sent.
    std::vector<uint8_t> out(tarsk_encrypt::Encrypter::MaxWrappedSize(payload.size()));
    size_t n = codec_->EncryptFramedTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                 payload.size()),
        out.data());
    upstream_.SendTo(std::string(out.begin(), out.begin() + static_cast<long>(n)), "127.0.0.1",
                     port);
  }

  // Waits for a log line with `msg`; returns it.
  std::optional<testing::LogLine> WaitForLog(const std::string& msg,
                                             std::chrono::milliseconds timeout =
                                                 std::chrono::seconds(5)) {
    // Each pass scans the sink from its beginning, so a line logged before the call also matches
    // and the earliest match wins. Even a zero timeout gets one pass.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& l : sink_->Lines()) {
        testing::LogLine line(l);
        if (line.ok() && line.msg() == msg) return std::optional<testing::LogLine>(std::in_place, l);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Counts what is there now without waiting; lines that don't parse are skipped.
  int CountLog(const std::string& msg) {
    int n = 0;
    for (const auto& l : sink_->Lines()) {
      testing::LogLine line(l);
      if (line.ok() && line.msg() == msg) ++n;
    }
    return n;
  }

  testing::FakeLookup lookup_;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger logger_;
  std::unique_ptr<tarsk_encrypt::Encrypter> codec_;
  testing::UdpSocket upstream_{"127.0.0.1"};
  uint16_t bind_port_ = 0;
};

}  // namespace zelvar::proxy
