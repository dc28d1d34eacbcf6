// zelvar and zelvar-peer --forward as a tunnel in front of a real DNS
// server, asked by a real DNS client: dig → zelvar (wraps) → zelvar-peer
// (unwraps, forwards) → dnsmasq, and the answers back the same way. Both
// programs come from Debian (scripts/install-deps.sh); every process runs
// on loopback and is ended by its pid.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/port_turn.h"
#include "support/process.h"

namespace zelvar::peer {
namespace {

using namespace std::chrono_literals;
using testing::Process;

constexpr char kAesKey[] = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr char kAesIV[] = "ZmVkY2JhOTg3NjU0MzIxMA==";
constexpr char kCrcKey[] = "Y3JjLWtleQ==";
constexpr char kCrcMagic[] = "EjRWeA==";
constexpr char kRandKey[] = "dWRwLXJhbmQta2V5";
constexpr int kHosts = 8;
// Five character-strings of 250 bytes: an answer of about 1.3 KB, more
// than the 512 bytes of plain DNS over UDP and less than the 2048 bytes a
// relay unwraps.
const std::string kTxtPiece(250, 't');
constexpr int kTxtPieces = 5;

// The full path of a program from the PATH or the usual system folders.
std::string FindTool(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A port free for both UDP and TCP on 127.0.0.1 (dnsmasq binds both), from
// the tests' turn, which hands out UDP ports: leased to this test, and below
// the ephemeral range, where the client connections of a busy machine do
// not take it in the meantime.
uint16_t FreeDnsPort() {
  for (int i = 0; i < 100; ++i) {
    const uint16_t port = testing::FreeUdpPort();
    uint16_t bound = 0;
    if (testing::PortBindable(SOCK_STREAM, port, &bound)) return port;
  }
  return testing::FreeUdpPort();
}

struct Dig {
  std::string answer;  // the answer section
  std::string server;  // the ";; SERVER:" line
  int size = 0;        // ";; MSG SIZE  rcvd:"
  std::string out;
};

Dig ParseDig(const std::string& out) {
  Dig d;
  d.out = out;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(";; SERVER:", 0) == 0) {
      d.server = line;
    } else if (line.rfind(";; MSG SIZE  rcvd: ", 0) == 0) {
      d.size = std::atoi(line.c_str() + 19);
    } else if (!line.empty() && line[0] != ';') {
      d.answer += line + "\n";
    }
  }
  return d;
}

class DnsTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dnsmasq = FindTool("dnsmasq");
    dig_ = FindTool("dig");
    ASSERT_FALSE(dnsmasq.empty() || dig_.empty())
        << "dnsmasq and dig are needed: run scripts/install-deps.sh";
    ASSERT_NO_FATAL_FAILURE(StartDnsmasq(dnsmasq));

    peer_ = std::make_unique<Process>(std::vector<std::string>{
        testing::PeerBinary(), "--port", std::to_string(testing::FreeUdpPort()), "--forward",
        "127.0.0.1:" + std::to_string(dns_port_), "--aesKey", kAesKey, "--aesIV", kAesIV,
        "--crcKey", kCrcKey, "--crcMagic", kCrcMagic, "--udprandkey", kRandKey});
    auto line = peer_->WaitForLineContaining("zelvar-peer: listening on ", 10s);
    ASSERT_TRUE(line.has_value()) << peer_->Stderr();
    const std::string peer_port = line->substr(line->rfind(':') + 1);

    // The relay, with a heartbeat every 100 ms: heartbeats travel beside the
    // queries and must never reach the DNS server.
    ASSERT_NO_FATAL_FAILURE(StartRelay(peer_port));
  }

  // A port that was free a moment ago may be taken by the time a program
  // binds it (other tests, other programs): each start gets a few tries.
  static constexpr int kStartTries = 5;

  // dnsmasq with its own settings only (no system files), answering local
  // names, as the user running the test (it would switch to another one
  // when started as root). Ready once it answers directly.
  void StartDnsmasq(const std::string& dnsmasq) {
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
      dns_port_ = FreeDnsPort();
      std::vector<std::string> argv = {
          dnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
          "--port=" + std::to_string(dns_port_), "--listen-address=127.0.0.1",
          "--bind-interfaces", "--user=" + std::string(me->pw_name), "--pid-file=",
          "--cache-size=0", "--edns-packet-max=4096", "--log-facility=-"};
      for (int i = 1; i <= kHosts; ++i) {
        argv.push_back("--host-record=" + Host(i) + ",10.0.0." + std::to_string(i));
      }
      std::string txt = "--txt-record=big.zelvar.test";
      for (int i = 0; i < kTxtPieces; ++i) txt += "," + kTxtPiece;  // no shell: no quotes
      argv.push_back(txt);
      dnsmasq_ = std::make_unique<Process>(argv);
      for (int probe = 0; probe < 50 && dnsmasq_->Running(); ++probe) {
        std::vector<std::string> args = DigArgs(dns_port_, Host(1), "A");
        args.push_back("+time=1");
        if (ParseDig(testing::Run(args, 5s).out).answer.find("10.0.0.1") != std::string::npos) {
          return;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    FAIL() << "dnsmasq does not answer: " << dnsmasq_->Stderr();
  }

  void StartRelay(const std::string& peer_port) {
    const std::string watch = tmp_.Write("watch.env", "roomId=dns\n");
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
      relay_port_ = testing::FreeUdpPort();
      const std::string doc =
          std::string(R"({"proxyConfigs":[{"bindPort":)") + std::to_string(relay_port_) +
          R"(,"upstreamAddress":"127.0.0.1","upstreamPort":)" + peer_port +
          R"(,"name":"dns","clientTimeout":60000,"vexloHeartbeatInterval":100,"aesKey":")" +
          kAesKey + R"(","aesIV":")" + kAesIV + R"(","crcKey":")" + kCrcKey +
          R"(","crcMagic":")" + kCrcMagic + R"(","udprandkey":")" + kRandKey + R"("}]})";
      relay_ = std::make_unique<Process>(std::vector<std::string>{
          testing::ZelvarBinary(), "start", "-b", "127.0.0.1", "-C", doc, "-w", watch});
      auto line = relay_->WaitForLine(
          [](const std::string& l) {
            return l.find("UDP Proxy started!") != std::string::npos ||
                   l.find("error listening on bind port") != std::string::npos;
          },
          10s);
      ASSERT_TRUE(line.has_value()) << relay_->Stdout();
      if (line->find("UDP Proxy started!") != std::string::npos) return;
    }
    FAIL() << "the relay found no free port: " << relay_->Stdout();
  }

  static std::string Host(int i) { return "host" + std::to_string(i) + ".zelvar.test"; }

  // dig's arguments for one query over UDP only: one try, no retry, no
  // fall-back to TCP on a truncated answer, a generous EDNS buffer.
  std::vector<std::string> DigArgs(uint16_t port, const std::string& name,
                                   const std::string& type) const {
    return {dig_,     "@127.0.0.1", "-p",      std::to_string(port), name,   type,
            "+tries=1", "+retry=0", "+time=5", "+ignore",            "+bufsize=4096",
            "+nocmd",   "+noall",   "+answer", "+stats"};
  }

  Dig AskRelay(const std::string& name, const std::string& type) {
    return ParseDig(Ask(relay_port_, name, type).out);
  }
  testing::RunResult Ask(uint16_t port, const std::string& name, const std::string& type) {
    return testing::Run(DigArgs(port, name, type), 15s);
  }

  // Stops the peer; returns its summary line.
  std::string StopPeer() {
    peer_->Signal(SIGTERM);
    EXPECT_EQ(peer_->Wait(10s), std::optional<int>(0));
    return peer_->Stderr();
  }

  static uint64_t Count(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    if (at == std::string::npos) return UINT64_MAX;
    return std::strtoull(text.c_str() + at + before.size(), nullptr, 10);
  }

  testing::TempDir tmp_;
  std::string dig_;
  uint16_t dns_port_ = 0;
  uint16_t relay_port_ = 0;
  std::unique_ptr<Process> dnsmasq_;
  std::unique_ptr<Process> peer_;
  std::unique_ptr<Process> relay_;
};

TEST_F(DnsTunnelTest, SeveralClientsAtOnceEachGetTheirOwnAnswer) {
  // Eight dig processes at once: eight client addresses at the relay, so
  // eight sessions at the peer, each with its own source port at dnsmasq.
  std::vector<std::unique_ptr<Process>> digs;
  for (int i = 1; i <= kHosts; ++i) {
    digs.push_back(std::make_unique<Process>(DigArgs(relay_port_, Host(i), "A")));
  }
  for (int i = 1; i <= kHosts; ++i) {
    Process& dig = *digs[static_cast<size_t>(i - 1)];
    ASSERT_EQ(dig.Wait(15s), std::optional<int>(0)) << dig.Stdout() << dig.Stderr();
    const Dig d = ParseDig(dig.Stdout());
    EXPECT_EQ(d.answer, Host(i) + ".\t0\tIN\tA\t10.0.0." + std::to_string(i) + "\n") << d.out;
    EXPECT_NE(d.server.find("(UDP)"), std::string::npos) << d.out;
  }

  const std::string summary = StopPeer();
  EXPECT_EQ(Count(summary, "; forwarded "), uint64_t{kHosts}) << summary;
  EXPECT_EQ(Count(summary, "to the server, answered "), uint64_t{kHosts}) << summary;
  EXPECT_EQ(Count(summary, "sessions opened "), uint64_t{kHosts}) << summary;
  EXPECT_GT(Count(summary, "), acked "), 0u) << "the relay's heartbeats were not acknowledged";
  EXPECT_EQ(Count(summary, ", refused "), 0u) << summary;
  EXPECT_NE(summary.find("send errors 0\n"), std::string::npos) << summary;
}

TEST_F(DnsTunnelTest, AnswerLargerThan512BytesComesBackWhole) {
  const Dig direct = ParseDig(Ask(dns_port_, "big.zelvar.test", "TXT").out);
  const Dig tunnelled = AskRelay("big.zelvar.test", "TXT");
  ASSERT_GT(direct.size, 512) << direct.out;
  EXPECT_EQ(tunnelled.size, direct.size) << tunnelled.out;
  EXPECT_EQ(tunnelled.answer, direct.answer);
  EXPECT_NE(tunnelled.server.find("(UDP)"), std::string::npos) << tunnelled.out;
  std::string pieces;
  for (int i = 0; i < kTxtPieces; ++i) pieces += " \"" + kTxtPiece + "\"";
  EXPECT_NE(tunnelled.answer.find("TXT\t" + pieces.substr(1) + "\n"), std::string::npos)
      << tunnelled.answer;

  // A name dnsmasq does not know: its refusal comes back through the tunnel
  // too, as an answer without records.
  const Dig unknown = AskRelay("nothere.zelvar.test", "A");
  EXPECT_GT(unknown.size, 0) << unknown.out;
  EXPECT_EQ(unknown.answer, "");

  const std::string summary = StopPeer();
  EXPECT_EQ(Count(summary, "; forwarded "), 2u) << summary;
  EXPECT_EQ(Count(summary, "to the server, answered "), 2u) << summary;
  EXPECT_EQ(Count(summary, "dropped "), 0u) << summary;
}

}  // namespace
}  // namespace zelvar::peer
