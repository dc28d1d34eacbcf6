// A proxy handing its sockets to its successor, both in this process: the
// old one exports its listening sockets while it serves and the new one is
// built on them without reading; then the old one stops and exports its
// sessions. Both cross a real handover channel (so the new proxy holds
// descriptors of its own), and the new one serves them. Each client keeps its upstream source port
// and gets its answers from the bind port; what arrived while the sockets
// changed hands is relayed once; a handover given up leaves the old proxy
// serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/clock.h"
#include "proxy/relay_fixture.h"
#include "upgrade/handover_channel.h"

namespace zelvar::proxy {
namespace {

using namespace std::chrono_literals;
using testing::UdpSocket;

int64_t Soon() { return net::MonotonicNanos() + 5'000'000'000; }

class HandoverTest : public RelayFixture {
 protected:
  // Records as the new process receives them.
  std::vector<upgrade::Record> Carry(std::vector<upgrade::Record> records) {
    records.push_back(upgrade::StateEnd{});
    upgrade::HandoverChannel out, in;
    EXPECT_TRUE(upgrade::HandoverChannel::Pair(&out, &in).ok());
    EXPECT_TRUE(out.SendRecords(records, Soon()).ok());
    std::vector<upgrade::Record> got;
    const auto done = [&] {
      return !got.empty() && std::holds_alternative<upgrade::StateEnd>(got.back());
    };
    for (int i = 0; i < 100 && !done(); ++i) {
      const Status s = in.ReceiveRecords(Soon(), &got);
      EXPECT_TRUE(s.ok()) << s.message();
      if (!s.ok()) break;
    }
    return got;
  }

  // The first phase, while `old` serves: a proxy built with `o` on the
  // same bind port stands on `old`'s listening sockets and reads nothing.
  std::unique_ptr<Proxy> StartSuccessor(Proxy& old, ProxyOptions o) {
    std::vector<upgrade::Record> listeners;
    old.ExportListeners(0, &listeners);
    o.bindPort = bind_port_;
    for (const upgrade::Record& r : Carry(std::move(listeners))) {
      if (const auto* l = std::get_if<upgrade::ListenerState>(&r)) {
        o.inheritedListeners.push_back(l->fd);
      }
    }
    EXPECT_EQ(o.inheritedListeners.size(), old.parts());
    return StartProxy(o);
  }
};

TEST_F(HandoverTest, SessionsKeepTheirUpstreamPortsAndAnswersOnEveryLoopCount) {
  for (int64_t loops : {1, 4}) {
    SCOPED_TRACE("loops " + std::to_string(loops));
    ProxyOptions o;
    o.loops = loops;
    o.heartbeatMs = 3600000;  // one heartbeat at start, then none during the test
    auto old = StartProxy(o);
    ASSERT_TRUE(old && old->Listening());
    const size_t parts = old->parts();
    // The heartbeat opens its own session first.
    auto beat = UpstreamReceive(3s);
    ASSERT_TRUE(beat);
    std::vector<std::unique_ptr<UdpSocket>> clients;
    std::map<size_t, uint16_t> port;  // client → upstream source port
    for (size_t c = 0; c < 6; ++c) {
      clients.push_back(std::make_unique<UdpSocket>("127.0.0." + std::to_string(2 + c)));
      port[c] = Relay(*clients[c], "hello " + std::to_string(c));
      ASSERT_NE(port[c], 0);
    }
    // The first phase, while the old proxy serves.
    auto fresh = StartSuccessor(*old, o);
    ASSERT_TRUE(fresh && fresh->Inherited());
    for (size_t c = 0; c < clients.size(); ++c) {
      EXPECT_EQ(Relay(*clients[c], "between " + std::to_string(c)), port[c]);
    }

    // The second phase: the old proxy stops, its sessions move.
    const int64_t sessionsBefore = old->ClientSessions();
    ASSERT_TRUE(old->StopReceiving(Soon()));
    const uint32_t seq = old->HeartbeatSeq();
    // Sent while the sockets change hands: it waits in the kernel.
    ASSERT_TRUE(clients[0]->SendTo("meanwhile", "127.0.0.1", bind_port_));
    std::vector<upgrade::Record> exported;
    old->ExportSessions(0, &exported);
    std::vector<upgrade::SessionState> sessions;
    for (const upgrade::Record& r : Carry(std::move(exported))) {
      if (const auto* s = std::get_if<upgrade::SessionState>(&r)) sessions.push_back(*s);
    }
    EXPECT_EQ(sessions.size(), clients.size() + 1);  // and the heartbeat's
    fresh->ImportSessions(sessions, seq);
    old->Close();
    EXPECT_EQ(fresh->ClientSessions(), sessionsBefore);
    EXPECT_EQ(fresh->parts(), parts);

    // The new proxy goes on with the heartbeat at once, from the same
    // session; the datagram that waited is relayed once.
    int beats = 0, waited = 0;
    for (int i = 0; i < 2; ++i) {
      auto up = UpstreamReceive(3s);
      ASSERT_TRUE(up);
      if (up->from_port == beat->from_port) {
        ++beats;
      } else {
        EXPECT_EQ(up->payload, "meanwhile");
        EXPECT_EQ(up->from_port, port[0]);
        ++waited;
      }
    }
    EXPECT_EQ(beats, 1);
    EXPECT_EQ(waited, 1);
    for (size_t c = 0; c < clients.size(); ++c) {
      SCOPED_TRACE("client " + std::to_string(c));
      EXPECT_EQ(Relay(*clients[c], "after " + std::to_string(c)), port[c]);
      UpstreamAnswer(port[c], "to " + std::to_string(c));
      auto answer = clients[c]->Receive(3s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->data, "to " + std::to_string(c));
      EXPECT_EQ(answer->from_port, bind_port_);
    }
    // A newcomer gets a session of its own on the new proxy.
    UdpSocket newcomer("127.0.0.20");
    const uint16_t newPort = Relay(newcomer, "new");
    EXPECT_NE(newPort, 0);
    for (const auto& [c, p] : port) EXPECT_NE(newPort, p);
    fresh->Close();
    while (UpstreamReceive(20ms)) {
    }
  }
}

// The sessions arrive in several messages: each one serves as soon as its
// proxy has it (answers go out from the bind port), while the listening
// socket reads nothing until the import is finished; what a client sent
// meanwhile then leaves from its own upstream port.
TEST_F(HandoverTest, SessionsTakenInStepsAnswerAtOnceAndTheListenerWaitsForTheEnd) {
  for (int64_t loops : {1, 3}) {
    SCOPED_TRACE("loops " + std::to_string(loops));
    ProxyOptions o;
    o.loops = loops;
    auto old = StartProxy(o);
    ASSERT_TRUE(old && old->Listening());
    std::vector<std::unique_ptr<UdpSocket>> clients;
    std::vector<uint16_t> port;
    for (size_t c = 0; c < 4; ++c) {
      clients.push_back(std::make_unique<UdpSocket>("127.0.0." + std::to_string(2 + c)));
      port.push_back(Relay(*clients[c], "hello"));
      ASSERT_NE(port[c], 0);
    }
    auto fresh = StartSuccessor(*old, o);
    ASSERT_TRUE(fresh && fresh->Inherited());
    ASSERT_TRUE(old->StopReceiving(Soon()));
    std::vector<upgrade::Record> exported;
    old->ExportSessions(0, &exported);
    std::vector<upgrade::SessionState> sessions;
    for (const upgrade::Record& r : Carry(std::move(exported))) {
      if (const auto* s = std::get_if<upgrade::SessionState>(&r)) sessions.push_back(*s);
    }
    ASSERT_EQ(sessions.size(), clients.size());
    old->Close();
    // Client 0's session first, by itself.
    auto first = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) {
      return s.client.port() == clients[0]->port();
    });
    ASSERT_NE(first, sessions.end());
    LoopTasks tasks;
    const uint32_t seq = 7;
    ASSERT_TRUE(fresh->AddSessions({*first}, &seq, &tasks));
    sessions.erase(first);
    tasks.Post();
    UpstreamAnswer(port[0], "early");
    auto answer = clients[0]->Receive(3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "early");
    EXPECT_EQ(answer->from_port, bind_port_);
    // The listening socket does not read yet: this waits in the kernel.
    ASSERT_TRUE(clients[1]->SendTo("waited", "127.0.0.1", bind_port_));
    EXPECT_FALSE(UpstreamReceive(200ms));
    ASSERT_TRUE(fresh->AddSessions(sessions, nullptr, &tasks));
    ASSERT_TRUE(fresh->FinishImport(&tasks));
    tasks.Post();
    auto up = UpstreamReceive(3s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->payload, "waited");
    EXPECT_EQ(up->from_port, port[1]);
    for (size_t c = 0; c < clients.size(); ++c) EXPECT_EQ(Relay(*clients[c], "after"), port[c]);
    EXPECT_EQ(fresh->ClientSessions(), static_cast<int64_t>(clients.size()));
    // Finished once: later steps are refused and close what they get.
    EXPECT_FALSE(fresh->FinishImport(&tasks));
    fresh->Close();
  }
}

TEST_F(HandoverTest, AHandoverGivenUpLeavesTheOldProxyServing) {
  auto old = StartProxy();
  ASSERT_TRUE(old && old->Listening());
  UdpSocket client("127.0.0.2");
  const uint16_t port = Relay(client, "hello");
  ASSERT_NE(port, 0);
  ASSERT_TRUE(old->StopReceiving(Soon()));
  ASSERT_TRUE(client.SendTo("meanwhile", "127.0.0.1", bind_port_));
  // Exported and carried, then the successor fails: its copies go away.
  std::vector<upgrade::Record> records;
  old->ExportListeners(0, &records);
  old->ExportSessions(0, &records);
  CloseDescriptors(Carry(std::move(records)));
  old->ResumeReceiving();
  auto up = UpstreamReceive(3s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "meanwhile");
  EXPECT_EQ(up->from_port, port);
  UpstreamAnswer(port, "back");
  auto answer = client.Receive(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, "back");
  UdpSocket newcomer("127.0.0.3");
  EXPECT_NE(Relay(newcomer, "new"), 0);
  EXPECT_EQ(old->ClientSessions(), 2);
}

TEST_F(HandoverTest, SocketsThatDoNotFitTheProxyAreClosedAndItStaysInert) {
  ProxyOptions o;
  o.inheritedListeners = {socket(AF_UNIX, SOCK_DGRAM, 0)};  // not an address family it serves
  auto p = StartProxy(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Listening());
  EXPECT_FALSE(p->Inherited());
  EXPECT_TRUE(WaitForLog("error listening on bind port"));
}

}  // namespace
}  // namespace zelvar::proxy
