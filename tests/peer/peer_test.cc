// End-to-end tests of zelvar-peer: wrapped datagrams and heartbeats over
// loopback against the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/net.h"
#include "support/process.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::peer {
namespace {

using namespace std::chrono_literals;
using tarsk_encrypt::Encrypter;
using testing::PeerBinary;
using testing::Process;
using testing::UdpSocket;

// The command line and GetEncrypter both take key material as base64 text, so these hold encoded
// forms; underneath are a 32-byte key and a 16-byte IV. PeerRun hands the same strings to both
// sides, and a difference in one of them would make the two unable to read each other.
const std::string kKey = base64::Encode("0123456789abcdef0123456789abcdef");
const std::string kIv = base64::Encode("fedcba9876543210");
const std::string kCrcKey = base64::Encode("crc-key");
const std::string kRandKey = base64::Encode("rand");

// Encodes the value high byte first: 0x0BADF00D becomes the bytes 0B AD F0 0D and then "C63wDQ==".
// The explicit length of 4 matters because b has no terminator and may hold zero bytes; Magic(0)
// must still encode four of them.
std::string Magic(uint32_t m) {
  const char b[4] = {static_cast<char>(m >> 24), static_cast<char>(m >> 16),
                     static_cast<char>(m >> 8), static_cast<char>(m)};
  return base64::Encode(std::string(b, 4));
}

// Appends in network byte order, with shifts 24, 16, 8 and 0; the cast keeps the low eight bits of
// each. The counter has to be signed, as the loop ends when it reaches -8.
void Put32(std::string* s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>(v >> shift));
}

// Inverse of Put32. Nothing is bounds-checked, so the caller must know that four bytes exist from
// `at`. Reading through uint8_t keeps a byte such as 0xFF from being sign-extended into the higher
// bits.
uint32_t Get32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A heartbeat as a relay sends it: marker, ACK value, sequence number and
// the CRC-32 of the sequence number's bytes followed by the random key.
std::string Heartbeat(uint32_t ack, uint32_t seq, const std::string& rand_key = "rand") {
  std::string hb;
  Put32(&hb, 0xFFFF0001);
  Put32(&hb, ack);
  Put32(&hb, seq);
  // Offset 8 skips the marker and the ACK value, so neither is covered: heartbeats with equal
  // sequence number and key carry the same CRC whatever their ACK.
  std::string crc_input = hb.substr(8, 4) + rand_key;
  Put32(&hb, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(crc_input.data()),
                                         static_cast<uInt>(crc_input.size()))));
  return hb;
}

// A running peer and a relay-side Encrypter with the same key material.
class PeerRun {
 public:
  // With `key_flags` false the key material comes from `extra` (a keys
  // file).
  explicit PeerRun(uint32_t magic = 0x0BADF00D, std::vector<std::string> extra = {},
                   bool key_flags = true) {
    std::vector<std::string> argv = {PeerBinary(), "--port",
                                     std::to_string(testing::FreeUdpPort())};
    if (key_flags) {
      argv.insert(argv.end(), {"--aesKey", kKey, "--aesIV", kIv, "--crcKey", kCrcKey, "--crcMagic",
                               Magic(magic), "--udprandkey=" + kRandKey});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(argv);
    auto line = process_->WaitForLineContaining("zelvar-peer: listening on ", 10s);
    if (line) {
      listening_ = *line;
      port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
    EXPECT_TRUE(tarsk_encrypt::GetEncrypter(false, log::Logger(), kKey, kIv, kCrcKey, Magic(magic),
                                            &encrypter_)
                    .ok());
  }

  uint16_t port() const { return port_; }
  const std::string& listening() const { return listening_; }
  Process& process() { return *process_; }
  const Encrypter& encrypter() const { return *encrypter_; }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on to its next
  // statement.
  void Send(UdpSocket& s, const std::string& payload, const std::string& ip = "127.0.0.1") {
    auto wrapped =
        encrypter_->Encrypt({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    ASSERT_TRUE(s.SendTo(std::string(wrapped.begin(), wrapped.end()), ip, port_));
  }

  // The next answer, checked to be a well-formed framed datagram from the
  // peer's port, unwrapped as a relay does.
  std::optional<std::string> Receive(UdpSocket& s, std::chrono::milliseconds timeout = 5s) {
    // A timeout gives nullopt, which differs from the empty string returned for an answer with an
    // empty payload; the echo test depends on that difference.
    auto d = s.Receive(timeout);
    if (!d) return std::nullopt;
    EXPECT_EQ(d->from_port, port_);
    std::vector<uint8_t> framed(d->data.begin(), d->data.end());
    // Taken before Decrypt gets the mutable buffer, so the strict check below sees the bytes
    // exactly as they arrived.
    std::vector<uint8_t> copy = framed;
    auto payload = encrypter_->Decrypt(framed);
    // The pointer is tested rather than the size, because an empty payload is a valid result.
    EXPECT_NE(payload.data(), nullptr);
    if (encrypter_->crc_magic() != 0) {  // framing fully checked where the form allows it
      std::span<uint8_t> strict;
      Status st = encrypter_->DecryptStrict(copy, &strict);
      EXPECT_TRUE(st.ok()) << st.message();
    }
    return std::string(payload.begin(), payload.end());
  }

  // Ends the peer with SIGTERM; returns its standard error.
  std::string Stop() {
    // Standard error is read only after the process has ended, so the summary written at exit is
    // complete.
    process_->Signal(SIGTERM);
    auto status = process_->Wait(10s);
    EXPECT_EQ(status, std::optional<int>(0));
    return process_->Stderr();
  }

 private:
  std::unique_ptr<Process> process_;
  std::unique_ptr<Encrypter> encrypter_;
  // Stays 0 if the listening line never came.
  uint16_t port_ = 0;
  std::string listening_;
};

TEST(PeerTest, EchoesWrappedPayloadsAndSummarisesAtExit) {
  PeerRun peer;
  ASSERT_NE(peer.port(), 0);
  EXPECT_EQ(peer.listening(), "zelvar-peer: listening on 127.0.0.1:" + std::to_string(peer.port()));
  UdpSocket client;
  // Sizes run from nothing to 2048 bytes. No payload begins with the heartbeat marker, so the
  // summary must count all five as plain datagrams.
  const std::vector<std::string> payloads = {"", "x", "hello, upstream", std::string(1400, 'z'),
                                             std::string(2048, '\x01')};
  for (const std::string& p : payloads) {
    peer.Send(client, p);
    EXPECT_EQ(peer.Receive(client), std::optional<std::string>(p)) << p.size() << " bytes";
  }
  const std::string err = peer.Stop();
  EXPECT_NE(err.find("zelvar-peer: received 5 datagrams (0 heartbeats, 0 reply heartbeats), "
                     "answered 5, acked 0, refused 0, send errors 0\n"),
            std::string::npos)
      << err;
}

TEST(PeerTest, AcknowledgesPeriodicHeartbeatsOnly) {
  PeerRun peer;
  UdpSocket hb_socket;
  struct Case {
    uint32_t seq;
    uint32_t expected_ack;
  };
  // The sequence number is acknowledged as itself, up to the largest 32-bit value, except 0: an
  // ACK of 0 marks a periodic heartbeat, so the answer carries 1 instead.
  for (const Case& c : {Case{101, 101}, Case{4294967295u, 4294967295u}, Case{0, 1}}) {
    peer.Send(hb_socket, Heartbeat(0, c.seq));
    auto ack = peer.Receive(hb_socket);
    ASSERT_TRUE(ack.has_value()) << "seq " << c.seq;
    ASSERT_EQ(ack->size(), 16u);
    EXPECT_EQ(Get32(*ack, 0), 0xFFFF0001u);
    EXPECT_EQ(Get32(*ack, 4), c.expected_ack);
    EXPECT_EQ(Get32(*ack, 8), c.seq);
  }

  // A reply heartbeat (ACK field set) gets no answer; the next answer on the
  // socket is the echo sent after it.
  peer.Send(hb_socket, Heartbeat(101, 102));
  EXPECT_FALSE(hb_socket.Receive(300ms).has_value());
  peer.Send(hb_socket, "after");
  EXPECT_EQ(peer.Receive(hb_socket), std::optional<std::string>("after"));

  const std::string err = peer.Stop();
  // Three periodic heartbeats, one reply heartbeat and the "after" payload make five; only the
  // payload counts as answered.
  EXPECT_NE(err.find("received 5 datagrams (3 heartbeats, 1 reply heartbeats), answered 1, "
                     "acked 3, refused 0"),
            std::string::npos)
      << err;
}

TEST(PeerTest, AckFlags) {
  {
    // The fixed value replaces the sequence number, so heartbeat 500 is acknowledged with 7.
    PeerRun peer(0x0BADF00D, {"--ack-value", "7"});
    UdpSocket s;
    peer.Send(s, Heartbeat(0, 500));
    auto ack = peer.Receive(s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(Get32(*ack, 4), 7u);
  }
  {
    PeerRun peer(0x0BADF00D, {"--no-ack"});
    UdpSocket s;
    peer.Send(s, Heartbeat(0, 500));
    EXPECT_FALSE(s.Receive(300ms).has_value());
    // The heartbeat is still recognised and counted although no ACK goes out.
    EXPECT_NE(peer.Stop().find("(1 heartbeats, 0 reply heartbeats), answered 0, acked 0"),
              std::string::npos);
  }
}

TEST(PeerTest, RefusesMalformedDatagramsAndSaysWhy) {
  PeerRun peer;
  UdpSocket s;
  // Noise, a framed datagram with its last ciphertext byte changed, and a
  // heartbeat whose CRC was made with another random key.
  ASSERT_TRUE(s.SendTo(std::string(60, '\x42'), "127.0.0.1", peer.port()));
  auto wrapped = peer.encrypter().Encrypt(std::vector<uint8_t>(30, 1));
  // Steps back over eight trailing bytes and any surplus beyond 12 bytes plus whole 16-byte
  // blocks. At 44 bytes the surplus is 0 and the index 35; at 50 it is 6 and the index again 35.
  // XOR with 1 guarantees a changed byte.
  wrapped[wrapped.size() - 9 - (wrapped.size() - 12) % 16] ^= 0x01;
  ASSERT_TRUE(s.SendTo(std::string(wrapped.begin(), wrapped.end()), "127.0.0.1", peer.port()));
  // Wrapped with the right keys, so it passes the framing checks and can fail only on the
  // heartbeat's own CRC.
  peer.Send(s, Heartbeat(0, 9, "other"));
  EXPECT_FALSE(s.Receive(300ms).has_value());
  // Still serving.
  peer.Send(s, "ok");
  EXPECT_EQ(peer.Receive(s), std::optional<std::string>("ok"));

  const std::string err = peer.Stop();
  EXPECT_NE(err.find("refused 60 bytes from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("CRC word mismatch"), std::string::npos) << err;
  EXPECT_NE(err.find("heartbeat CRC mismatch"), std::string::npos) << err;
  EXPECT_NE(err.find("answered 1, acked 0, refused 3"), std::string::npos) << err;
}

// On a dual-stack socket an IPv4 relay arrives in IPv4-mapped form; the
// peer writes it as the relay writes addresses, in its IPv4 form.
TEST(PeerTest, DualStackPeerWritesRelayAddressesAsTheRelayDoes) {
  PeerRun peer(0x0BADF00D, {"--address", "::"});
  EXPECT_NE(peer.listening().find("listening on [::]:"), std::string::npos) << peer.listening();
  const struct {
    const char* ip;
    const char* written;
  } senders[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  std::vector<std::string> expected;
  for (const auto& sender : senders) {
    UdpSocket s(sender.ip);
    ASSERT_TRUE(s.SendTo(std::string(60, '\x42'), sender.ip, peer.port()));
    peer.Send(s, "ok", sender.ip);  // answered: the noise before it was handled
    EXPECT_EQ(peer.Receive(s), std::optional<std::string>("ok")) << sender.ip;
    expected.push_back(std::string("refused 60 bytes from ") + sender.written + ":" +
                       std::to_string(s.port()) + ": ");
  }
  const std::string err = peer.Stop();
  for (const std::string& line : expected) EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find("::ffff:"), std::string::npos) << err;
}

TEST(PeerTest, BareFormFromRelayIsAnsweredFramed) {
  // With crcMagic 0 a relay sends bare ciphertext but reads framed answers.
  PeerRun peer(0);
  UdpSocket s;
  peer.Send(s, "bare");
  // Read from the socket directly because the raw length is needed, which PeerRun::Receive does
  // not return.
  auto raw = s.Receive(5s);
  ASSERT_TRUE(raw.has_value());
  // Bare ciphertext consists of whole 16-byte blocks, so any other length shows that something was
  // added around it.
  EXPECT_NE(raw->data.size() % 16, 0u) << "answer must carry the framing words";
  std::vector<uint8_t> framed(raw->data.begin(), raw->data.end());
  auto payload = peer.encrypter().Decrypt(framed);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "bare");
}

TEST(PeerTest, WildcardBindAnswersFromTheAddressSentTo) {
  // Relays accept answers only from the address they sent to; on a host with
  // several addresses the peer must not let routing pick another one.
  PeerRun peer(0x0BADF00D, {"--address", "0.0.0.0"});
  EXPECT_NE(peer.listening().find("listening on 0.0.0.0:"), std::string::npos);
  UdpSocket s;
  // Each target differs from the one before, so a source address carried over from the previous
  // datagram would be noticed.
  for (const std::string ip : {"127.0.0.2", "127.0.0.1", "127.0.0.3"}) {
    peer.Send(s, "to " + ip, ip);
    auto d = s.Receive(5s);
    ASSERT_TRUE(d.has_value()) << ip;
    EXPECT_EQ(d->from_ip, ip);
    EXPECT_EQ(d->from_port, peer.port());
  }
}

TEST(PeerTest, SeveralThreadsShareThePort) {
  PeerRun peer(0x0BADF00D, {"--threads", "3", "--quiet"});
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<UdpSocket>());
  // All sends precede the first receive, so many clients are pending at once. With 12 clients on
  // three threads, some thread serves at least four and must keep them apart.
  for (int i = 0; i < 12; ++i) peer.Send(*clients[i], "client " + std::to_string(i));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(peer.Receive(*clients[i]), std::optional<std::string>("client " + std::to_string(i)));
  }
  EXPECT_EQ(peer.Stop(), "");  // --quiet: no summary
}

TEST(PeerTest, ForwardingThreadsShareOneSessionBound) {
  UdpSocket server;
  PeerRun peer(0x0BADF00D, {"--forward", "127.0.0.1:" + std::to_string(server.port()),
                            "--threads", "3", "--max-sessions", "4"});
  EXPECT_NE(peer.process().Stdout().find("zelvar-peer: forwarding to 127.0.0.1:" +
                                         std::to_string(server.port()) + "\n"),
            std::string::npos);
  std::vector<std::unique_ptr<UdpSocket>> relays;
  for (int i = 0; i < 6; ++i) relays.push_back(std::make_unique<UdpSocket>());
  // A relay's datagrams reach one thread in order: the ACK of the heartbeat
  // sent after a payload says that the payload was handled.
  for (int i = 0; i < 6; ++i) {
    peer.Send(*relays[i], "relay " + std::to_string(i));
    peer.Send(*relays[i], Heartbeat(0, 200 + static_cast<uint32_t>(i)));
  }
  for (int i = 0; i < 6; ++i) {
    auto ack = peer.Receive(*relays[i]);
    ASSERT_TRUE(ack.has_value()) << "relay " << i;
    EXPECT_EQ(Get32(*ack, 4), 200u + static_cast<uint32_t>(i));
  }
  // Each relay past the fourth takes the place of another relay's session
  // on its own thread, or is refused where its thread holds none: never
  // more than 4 sessions at once. (Ports say little here: the kernel may
  // give an evicted session's port to the next one.) Every payload was
  // handled before its relay's ACK came back, so what reached the server
  // is there now.
  int forwarded = 0;
  while (forwarded < 6 && server.Receive(200ms).has_value()) ++forwarded;
  EXPECT_GE(forwarded, 4);

  const std::string err = peer.Stop();
  EXPECT_NE(err.find("zelvar-peer: received 12 datagrams (6 heartbeats, 0 reply heartbeats), "
                     "acked 6, refused 0; forwarded "),
            std::string::npos)
      << err;
  const size_t at = err.find("sessions opened ");
  ASSERT_NE(at, std::string::npos) << err;
  int opened = -1, evicted = -1, refused = -1, end = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + at,
                        "sessions opened %d, closed idle 0, evicted %d, refused %d; send errors 0%n",
                        &opened, &evicted, &refused, &end),
            3)
      << err;
  EXPECT_GT(end, 0) << err;
  EXPECT_EQ(opened, forwarded);
  EXPECT_EQ(opened - evicted, 4);
  EXPECT_EQ(evicted + refused, 2);
  EXPECT_EQ(err.find("session limit of 4 reached") != std::string::npos, refused > 0) << err;
  EXPECT_EQ(err.find("zelvar-peer: evicted the session of ") != std::string::npos, evicted > 0)
      << err;
}

// At --max-sessions a new relay address takes the place of a session the
// server never answered, and the peer says so.
TEST(PeerTest, ForwardingAtTheBoundEvictsAndSaysWhom) {
  UdpSocket server;
  PeerRun peer(0x0BADF00D, {"--forward", "127.0.0.1:" + std::to_string(server.port()),
                            "--max-sessions", "1"});
  UdpSocket first, second;
  peer.Send(first, "first");
  ASSERT_TRUE(server.Receive(5s).has_value());
  peer.Send(second, "second");
  auto d = server.Receive(5s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, "second");

  const std::string err = peer.Stop();
  EXPECT_NE(err.find("zelvar-peer: evicted the session of 127.0.0.1:" +
                     std::to_string(first.port()) + " (never answered) for 127.0.0.1:" +
                     std::to_string(second.port()) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("sessions opened 2, closed idle 0, evicted 1, refused 0; "), std::string::npos)
      << err;
}

// The key material of a definition file, not the command line, which every
// local user can read in the process list; a file every user may read is
// served all the same, with a warning.
TEST(PeerTest, KeysFromAFileStayOffTheCommandLine) {
  testing::TempDir dir;
  const std::string path = dir.Write(
      "room.json", "{\"bindPort\":7000,\"name\":\"room\",\"aesKey\":\"" + kKey +
                       "\",\"aesIV\":\"" + kIv + "\",\"crcKey\":\"" + kCrcKey +
                       "\",\"crcMagic\":\"" + Magic(0x0BADF00D) + "\",\"udprandkey\":\"" +
                       kRandKey + "\"}");
  for (const mode_t mode : {0600, 0644}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    PeerRun peer(0x0BADF00D, {"--keys-file", path}, /*key_flags=*/false);
    std::ifstream cmdline("/proc/" + std::to_string(peer.process().pid()) + "/cmdline");
    std::string args, arg;
    while (std::getline(cmdline, arg, '\0')) args += arg + " ";
    EXPECT_NE(args.find("--keys-file"), std::string::npos) << args;
    EXPECT_EQ(args.find(kKey), std::string::npos) << args;
    UdpSocket s;
    peer.Send(s, "keyed");
    EXPECT_EQ(peer.Receive(s), std::optional<std::string>("keyed"));
    peer.Send(s, Heartbeat(0, 31));  // the random key came from the file too
    auto ack = peer.Receive(s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(Get32(*ack, 4), 31u);
    const std::string err = peer.Stop();
    EXPECT_EQ(err.find("zelvar-peer: warning: --keys-file " + path + " can be read by every user") !=
                  std::string::npos,
              mode == 0644)
        << err;
  }
}

// SIGTERM and SIGINT must reach the main thread, which writes the summary
// and ends with 0: any other thread that did not block them (a logger's
// writer thread started first) would take one now and then, and the
// process would end by the signal instead.
TEST(PeerTest, OnlyTheMainThreadTakesTheStopSignals) {
  UdpSocket server;
  const std::vector<std::string> modes[] = {
      {"--threads", "2"},
      {"--threads", "2", "--forward", "127.0.0.1:" + std::to_string(server.port())}};
  for (const std::vector<std::string>& mode : modes) {
    PeerRun peer(0x0BADF00D, mode);
    const std::string tasks = "/proc/" + std::to_string(peer.process().pid()) + "/task";
    int others = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      if (task.path().filename() == std::to_string(peer.process().pid())) continue;
      std::ifstream status(task.path() / "status");
      std::string line;
      uint64_t blocked = 0;
      while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
      }
      const uint64_t stop = (uint64_t{1} << (SIGTERM - 1)) | (uint64_t{1} << (SIGINT - 1));
      EXPECT_EQ(blocked & stop, stop) << "thread " << task.path().filename() << ", " << mode.back();
      ++others;
    }
    EXPECT_GE(others, 2) << mode.back();
    peer.Stop();
  }
}

TEST(PeerTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // expected in standard output (help) or error
  };
  testing::TempDir dir;
  const std::string only_key = dir.Write("key.json", "{\"aesKey\":\"" + kKey + "\"}");
  const std::string absent = dir.path() + "/absent.json";
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: zelvar-peer"},
      {{"--keys-file", only_key, "--aesIV", kIv, "--crcMagic", Magic(1), "--aesKey", kKey},
       2,
       "--aesKey is given both as a flag and in --keys-file " + only_key},
      {{"--keys-file", only_key, "--crcMagic", Magic(1)},
       2,
       "missing --aesIV (not in --keys-file either)"},
      {{"--keys-file", absent}, 2, "--keys-file " + absent + ": open: no such file or directory"},
      {{"--keys-file="}, 2, "flag --keys-file needs a path"},
      {{"--aesIV", kIv, "--crcMagic", Magic(1)}, 2, "missing --aesKey"},
      {{"--aesKey", kKey, "--aesIV", kIv, "--crcMagic", Magic(1), "--port", "70000"},
       2,
       "invalid value \"70000\" for --port"},
      {{"--aesKey", kKey, "--aesIV", kIv, "--crcMagic", Magic(1), "--bogus"},
       2,
       "unknown flag \"--bogus\""},
      {{"--aesKey", base64::Encode("short"), "--aesIV", kIv, "--crcMagic", Magic(1)},
       2,
       "\"msg\":\"aesKey length error\""},
      {{"--aesKey", kKey, "--aesIV", kIv, "--crcMagic", ""},
       2,
       "\"msg\":\"crcMagic binary.Read failed:\""},
      {{"--aesKey", kKey, "--aesIV", kIv, "--crcMagic", Magic(1), "--udprandkey", "%"},
       2,
       "--udprandkey: illegal base64 data at input byte 0"},
      {{"--aesKey", kKey, "--aesIV", kIv, "--crcMagic", Magic(1), "--forward", "127.0.0.1"},
       2,
       "--forward 127.0.0.1: address 127.0.0.1: missing port in address"},
      {{"--aesKey", kKey, "--aesIV", kIv, "--crcMagic", Magic(1), "-f", ":53"},
       2,
       "--forward :53: needs a server address and a non-zero port"},
      {{"--aesKey", kKey, "--aesIV", kIv, "--crcMagic", Magic(1), "--forward", "127.0.0.1:53",
        "--idle-timeout", "0"},
       2,
       "invalid value \"0\" for --idle-timeout"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PeerBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::Run(argv);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace zelvar::peer
