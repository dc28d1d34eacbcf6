// Tests of wrapping and unwrapping against a reference reading of the format.
#include "tarsk_encrypt/encrypter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <utility>

#include "support/log_line.h"
#include "tarsk_encrypt/codec_fixture.h"

namespace zelvar::tarsk_encrypt::testing {
namespace {

using zelvar::testing::LogLine;

// Each two digits become one byte, so "a72c" gives 0xA7, 0x2C. A last unpaired digit is dropped,
// and std::stoi throws when a pair does not start with a number.
Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// The logger's initializer reads `sink`, and members are initialized in declaration order, so
// `sink` must stay first. Tests read the logged lines back through it.
struct Logged {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger = log::Logger::New(log::Level::kDebug, sink);
};

class WrapTest : public ::testing::TestWithParam<size_t> {};

// Every payload length through wrapping and unwrapping, under each AES key
// size, many times so that the draws vary.
TEST_P(WrapTest, FramedDatagramMatchesFormatAndUnwraps) {
  const size_t n = GetParam();
  for (size_t key_len : {16, 24, 32}) {
    SCOPED_TRACE("key length " + std::to_string(key_len));
    Material m;
    m.key = Seq(key_len, 0x40);
    Logged log;
    auto e = m.Build(log.logger);
    const Bytes payload = Seq(n, 7);
    for (int round = 0; round < 16; ++round) {
      Bytes d = e->Encrypt(payload);
      ASSERT_LE(d.size(), Encrypter::MaxWrappedSize(n));
      // The reference must read `d` before Decrypt does, since Decrypt replaces the ciphertext
      // with plaintext in place.
      Parsed p = ReferenceUnwrap(m, d, true);
      ASSERT_EQ(p.length_word, n);
      ASSERT_TRUE(std::equal(payload.begin(), payload.end(), p.plain.begin() + 8));
      EXPECT_EQ(d.size(), p.ciphertext.size() + 12 + p.tails);

      std::span<uint8_t> out = e->Decrypt(d);
      // Wrapping takes 2049 bytes, but Decrypt refuses more than 2048. A refusal is a span with
      // null data; an empty payload also has size 0, so only the pointer tells them apart.
      if (n <= 2048) {
        ASSERT_NE(out.data(), nullptr);
        EXPECT_EQ(out.data(), d.data() + 12);  // a view into the datagram
        EXPECT_EQ(Bytes(out.begin(), out.end()), payload);
      } else {
        EXPECT_EQ(out.data(), nullptr);
        EXPECT_TRUE(out.empty());
      }
    }
    if (n > 2048) {
      // Sixteen refusals in a moment: ten lines, and the other six counted
      // in one "suppressed" line when their second ends.
      auto lines = log.sink->Lines();
      ASSERT_GE(lines.size(), 10u);
      LogLine line(lines[0]);
      EXPECT_EQ(line.level(), "warn");
      EXPECT_EQ(line.msg(), "realLen incorrect");
      EXPECT_EQ(line.Int("realLen"), static_cast<int64_t>(n));
      int64_t written = 0, suppressed = 0;
      // The line with the suppressed count comes later, so the sink is polled for up to 10
      // seconds. Only the sum is fixed: if the sixteen calls straddle a second, more lines may be
      // written and fewer suppressed.
      for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           written + suppressed < 16 && std::chrono::steady_clock::now() < deadline;
           std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        // Lines() returns the whole log each time, so totals carried over from the last pass would
        // count lines twice.
        written = suppressed = 0;
        for (const auto& l : log.sink->Lines()) {
          LogLine parsed(l);
          EXPECT_EQ(parsed.msg(), "realLen incorrect");
          if (parsed.Has("suppressed")) {
            suppressed += parsed.Int("suppressed");
          } else {
            ++written;
          }
        }
      }
      EXPECT_EQ(written + suppressed, 16);
    } else {
      EXPECT_TRUE(log.sink->Lines().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PayloadLengths, WrapTest,
                         ::testing::Values(0, 1, 8, 15, 16, 17, 1400, 2048, 2049));

// The three draws reach the datagram: all four trailing-byte counts and a
// spread of filler lengths and random values show up over many wrappings.
TEST(WrapDrawsTest, ShapeVariesFromCallToCall) {
  Material m;
  auto e = m.Build();
  std::set<size_t> tails, fillers;
  std::set<Bytes> datagrams;
  for (int i = 0; i < 400; ++i) {
    // With no payload, the 8 header bytes plus filler must fill whole blocks: 8 + 8 = 16, 8 + 24 =
    // 32, 8 + 40 = 48. The next filler, 56, is over the limit of 47.
    Bytes d = e->Encrypt({});
    Parsed p = ReferenceUnwrap(m, d, true);
    tails.insert(p.tails);
    fillers.insert(p.random_len);
    datagrams.insert(d);
  }
  EXPECT_EQ(tails, (std::set<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(fillers, (std::set<size_t>{8, 24, 40}));  // an empty payload's only choices
  EXPECT_GT(datagrams.size(), 300u);
}

TEST(WrapFormTest, ZeroMagicGivesBareCiphertext) {
  Material m;
  m.magic = 0;
  auto e = m.Build();
  // Without the 12 framing bytes the datagram is ciphertext alone. For 5 bytes, 8 + 5 leaves a
  // filler of 3, 19 or 35, giving 16, 32 or 48 in all.
  for (size_t n : {0, 5, 16, 100}) {
    const Bytes payload = Seq(n);
    Bytes d = e->Encrypt(payload);
    ASSERT_EQ(d.size() % 16, 0u);
    Parsed p = ReferenceUnwrap(m, d, false);
    EXPECT_EQ(d.size(), 8 + n + p.random_len);
    EXPECT_EQ(p.length_word, n);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p.plain.begin() + 8));
  }
}

TEST(WrapFormTest, AllOnesMagicZeroesLeadingWordOnly) {
  Material m;
  m.magic = 0xFFFFFFFF;
  auto e = m.Build();
  for (int i = 0; i < 20; ++i) {
    Bytes d = e->Encrypt(Seq(30));
    // Other nonzero magics are XORed with the CRC to make this word; this one makes it zero.
    // Decrypt below still returns the payload because it does not compare the leading word.
    EXPECT_EQ(BE32(d.data()), 0u);
    ReferenceUnwrap(m, d, true);  // CRC words and trailer as usual
    auto out = e->Decrypt(d);
    EXPECT_EQ(Bytes(out.begin(), out.end()), Seq(30));
  }
}

TEST(WrapFormTest, EmptyCrcKeyAndLongMagic) {
  // A crcMagic of more than four bytes uses the first four; an empty crcKey
  // makes the CRC cover the ciphertext alone.
  Material m;
  m.crc_key = {};
  std::unique_ptr<Encrypter> e;
  // Build() encodes exactly four magic bytes, so this test calls GetEncrypter itself to pass six.
  // The result must equal m.magic, or the reference reading below would expect another leading
  // word.
  ASSERT_TRUE(GetEncrypter(false, log::Logger(), base64::Encode(Str(m.key)),
                           base64::Encode(Str(m.iv)), "",
                           base64::Encode("\x12\x34\x56\x78\x9A\xBC"), &e)
                  .ok());
  EXPECT_EQ(e->crc_magic(), 0x12345678u);
  Bytes d = e->Encrypt(Seq(10));
  ReferenceUnwrap(m, d, true);
}

// Fixed key material and draws give these exact bytes; computed outside this
// code base with a command-line AES tool and a scripting language's CRC-32.
TEST(WrapFormTest, KnownAnswerVectors) {
  struct Vector {
    size_t key_len;
    uint8_t iv_first;
    Bytes crc_key;
    uint32_t magic;
    Bytes payload;
    WrapDraws draws;
    std::string hex;
  };
  Bytes heartbeat = {0xFF, 0xFF, 0x00, 0x01};
  heartbeat.resize(16);
  // Together the three cover each AES key size and each form: XORed leading word, zero leading
  // word and bare. The first is 46 bytes: 4 leading, 32 of ciphertext (8 header + 5 payload + 19
  // filler), 8 of CRC words and 2 trailing.
  const Vector vectors[] = {
      {16,
       16,
       {'c', 'k'},
       0x01020304,
       {'h', 'e', 'l', 'l', 'o'},
       {5, 6, 0x12345},
       "a72cf262bee742d797cf5d7e22c946c1015aef1b1c64732905672adc5026fce54760df9da62ef166"
       "2b85a8da0202"},
      {24,
       32,
       {},
       0xFFFFFFFF,
       heartbeat,
       {0, 4, 7},
       "00000000b5de5d8ff6f0a490f2ba57e37a72875bd3c4636582aa20a6f75b6df3d3965123ffea23b3"
       "2a2045f6"},
      {32,
       48,
       {'k', 'e', 'y'},
       0,
       Seq(16),
       {0xFFFFFFFF, 3, 0xFFFF},
       "1623eb8f16f625a179282e03c88fa63437e340b1753b39f1608985d2a4fd4c214b23bc4c61ac2be9"
       "93a74406c1af7e56f34598957c286a87f47a5a08a0b3afee"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE("key length " + std::to_string(v.key_len));
    Material m;
    m.key = Seq(v.key_len);
    m.iv = Seq(16, v.iv_first);
    m.crc_key = v.crc_key;
    m.magic = v.magic;
    auto e = m.Build();
    Bytes out(Encrypter::MaxWrappedSize(v.payload.size()));
    out.resize(e->EncryptToWithDraws(v.payload, v.draws, out.data()));
    EXPECT_EQ(out, FromHex(v.hex));
  }
}

TEST(WrapFormTest, PayloadMayLieInsideOutput) {
  Material m;
  auto e = m.Build();
  const Bytes payload = Seq(100, 3);
  const WrapDraws draws{9, 2, 77};
  Bytes apart(Encrypter::MaxWrappedSize(payload.size()));
  apart.resize(e->EncryptToWithDraws(payload, draws, apart.data()));
  // Framed output puts the payload at 12. From 0 it must move up over itself (0..99 to 12..111),
  // so a front-to-back copy, or writing the header first, would destroy bytes not yet read; 12
  // needs no move and 40 moves down.
  for (size_t at : {0, 12, 40}) {
    Bytes buf(Encrypter::MaxWrappedSize(payload.size()) + at);
    std::copy(payload.begin(), payload.end(), buf.begin() + at);
    size_t len = e->EncryptToWithDraws({buf.data() + at, payload.size()}, draws, buf.data());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), apart) << "payload at " << at;
  }
}

TEST(WrapFormTest, FramedFormEvenWithZeroMagic) {
  Material m;
  m.magic = 0;
  auto e = m.Build();
  Bytes d(Encrypter::MaxWrappedSize(9));
  // EncryptFramedTo keeps the frame where Encrypt gives bare ciphertext for this magic. Decrypt
  // reads the framed layout here too, so a zero magic does not switch it to the bare one.
  d.resize(e->EncryptFramedTo(Seq(9), d.data()));
  Parsed p = ReferenceUnwrap(m, d, true);  // leading word = 0 ^ crc
  EXPECT_EQ(p.length_word, 9u);
  auto out = e->Decrypt(d);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Seq(9));
}

// Many Encrypters used in turn on one thread, more than the per-thread
// context cache holds, so contexts are evicted and copied again.
TEST(WrapFormTest, ManyEncryptersInterleavedOnOneThread) {
  std::vector<Material> materials(21);
  std::vector<std::unique_ptr<Encrypter>> encrypters;
  for (size_t i = 0; i < materials.size(); ++i) {
    // Key sizes cycle through 16, 24 and 32, and the first bytes i * 11 and i * 5 stay below 256,
    // so no two Encrypters share a key or an IV.
    materials[i].key = Seq(16 + 8 * (i % 3), static_cast<uint8_t>(i * 11));
    materials[i].iv = Seq(16, static_cast<uint8_t>(i * 5));
    encrypters.push_back(materials[i].Build());
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < encrypters.size(); ++i) {
      const Bytes payload = Seq(10 + i * 13 + round, static_cast<uint8_t>(i));
      Bytes d = encrypters[i]->Encrypt(payload);
      // A round trip alone would still pass if both directions used the same wrong context;
      // reading with materials[i] shows that the right key was used.
      Parsed p = ReferenceUnwrap(materials[i], d, true);
      ASSERT_TRUE(std::equal(payload.begin(), payload.end(), p.plain.begin() + 8));
      auto out = encrypters[i]->Decrypt(d);
      ASSERT_EQ(Bytes(out.begin(), out.end()), payload) << "encrypter " << i;
    }
  }
}

// A datagram of 16 bytes plus a 4-byte leading word and `extra` more bytes,
// whose only block holds the given plaintext.
Bytes OneBlockDatagram(const Material& m, const Bytes& block, size_t extra) {
  Bytes ct = ReferenceCbc(m.key, m.iv, block.data(), block.size(), true);
  Bytes d(4 + ct.size() + extra);
  // The leading word is arbitrary and no valid CRC words follow. Decrypt accepts such datagrams,
  // so it checks neither.
  d[0] = 0xDE;
  d[1] = 0xAD;
  d[2] = 0xBE;
  d[3] = 0xEF;
  std::copy(ct.begin(), ct.end(), d.begin() + 4);
  for (size_t i = 0; i < extra; ++i) d[4 + ct.size() + i] = static_cast<uint8_t>(0xE0 + i);
  return d;
}

TEST(DecryptTest, ShortDatagramsPassThroughAndOneBlockIsDecrypted) {
  Material m;
  Logged log;
  auto e = m.Build(log.logger);

  // 4 + 16 = 20 bytes could hold one block, yet this length is handed back whole and unchanged; 21
  // is the first length decrypted.
  Bytes twenty = Seq(20, 0x55);
  const Bytes original = twenty;
  auto out = e->Decrypt(twenty);
  EXPECT_EQ(out.data(), twenty.data());
  EXPECT_EQ(out.size(), 20u);
  EXPECT_EQ(twenty, original);

  // 21 bytes: offsets 4..19 are decrypted, the rest is left alone.
  const Bytes block = {0x10, 0x05, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 5, 5, 5, 5, 5};
  // The header declares a length of 3 and a filler of 5: 8 + 3 + 5 = 16, exactly one block.
  Bytes d = OneBlockDatagram(m, block, 1);
  ASSERT_EQ(d.size(), 21u);
  out = e->Decrypt(d);
  EXPECT_EQ(Str(Bytes(out.begin(), out.end())), "abc");
  EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 20), block);
  EXPECT_EQ(d[0], 0xDE);
  EXPECT_EQ(d[20], 0xE0);
  EXPECT_TRUE(log.sink->Lines().empty());
}

TEST(DecryptTest, InnerLengthMustFitDecryptedBlocks) {
  Material m;
  struct Case {
    uint32_t real_len;
    size_t extra;  // bytes after the block: up to 15 still leaves one block
    bool accepted;
  };
  // The length 0xFFFFFFFF tests the arithmetic: 8 + 0xFFFFFFFF wraps to 7 in 32 bits and would
  // seem to fit in 16. An extra of 15 makes 35 bytes, where the 31 after the leading word hold one
  // whole block.
  const Case cases[] = {
      {8, 1, true},   // 8 + 8 = 16 fits exactly
      {9, 1, false},  // one byte past the block
      {8, 15, true},  // trailing junk shorter than a block is ignored
      {0, 1, true},   // an empty payload is a result, not a refusal
      {0xFFFFFFFF, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("realLen " + std::to_string(c.real_len));
    Logged log;
    auto e = m.Build(log.logger);
    // Filling with 0x20 also makes the filler length 32, more than the block has, so acceptance
    // shows that Decrypt goes by the payload length and not by the filler.
    Bytes block(16, 0x20);
    block[0] = 0;
    block[4] = static_cast<uint8_t>(c.real_len >> 24);
    block[5] = static_cast<uint8_t>(c.real_len >> 16);
    block[6] = static_cast<uint8_t>(c.real_len >> 8);
    block[7] = static_cast<uint8_t>(c.real_len);
    Bytes d = OneBlockDatagram(m, block, c.extra);
    auto out = e->Decrypt(d);
    if (c.accepted) {
      EXPECT_EQ(out.data(), d.data() + 12);
      EXPECT_EQ(out.size(), c.real_len);
      EXPECT_TRUE(log.sink->Lines().empty());
    } else {
      EXPECT_EQ(out.data(), nullptr);
      auto lines = log.sink->Lines();
      ASSERT_EQ(lines.size(), 1u);
      LogLine line(lines[0]);
      EXPECT_EQ(line.Keys(), (std::vector<std::string>{"level", "ts", "msg", "realLen"}));
      EXPECT_EQ(line.msg(), "realLen incorrect");
      EXPECT_EQ(line.Int("realLen"), static_cast<int64_t>(c.real_len));
    }
  }
}

TEST(DecryptStrictTest, AcceptsWhatWrappingMakesInBothForms) {
  for (uint32_t magic : {0x12345678u, 0u, 0xFFFFFFFFu}) {
    Material m;
    m.magic = magic;
    auto e = m.Build();
    // 2049 passes here although Decrypt refuses it: the 2048 limit does not apply to
    // DecryptStrict.
    for (size_t n : {0, 1, 16, 47, 2049}) {
      Bytes d = e->Encrypt(Seq(n));
      std::span<uint8_t> payload;
      Status st = e->DecryptStrict(d, &payload);
      ASSERT_TRUE(st.ok()) << st.message() << " magic " << magic << " n " << n;
      EXPECT_EQ(Bytes(payload.begin(), payload.end()), Seq(n));
    }
  }
}

TEST(DecryptStrictTest, RefusesAlteredDatagrams) {
  Material m;
  auto e = m.Build();
  Bytes good(Encrypter::MaxWrappedSize(20));
  good.resize(e->EncryptToWithDraws(Seq(20), {3, 2, 9}, good.data()));  // 2 trailing bytes
  // Taking off 12 framing bytes and 2 trailing bytes leaves the ciphertext length, so the CRC word
  // is at 4 + c and the mixed word at 8 + c.
  const size_t c = good.size() - 14;
  struct Case {
    const char* name;
    std::function<void(Bytes*)> alter;
    std::string error;
  };
  // Byte 10 lies in the ciphertext and also in the four bytes mixed into the trailer, so all three
  // words stop matching, and the CRC word is the one reported. Dropping both trailing bytes leaves
  // a consistent frame; only the encrypted header, which says 32 for two, disagrees. Four trailing
  // bytes exceed the limit of 3, and 27 is one below the least size, 12 + 16.
  const Case cases[] = {
      {"leading word", [](Bytes* d) { (*d)[0] ^= 1; }, "leading word mismatch"},
      {"ciphertext", [](Bytes* d) { (*d)[10] ^= 1; }, "CRC word mismatch"},
      {"CRC word", [c](Bytes* d) { (*d)[4 + c] ^= 1; }, "CRC word mismatch"},
      {"mixed word", [c](Bytes* d) { (*d)[8 + c + 3] ^= 1; }, "mixed CRC word mismatch"},
      {"trailing byte", [](Bytes* d) { d->back() = 3; }, "trailing bytes mismatch"},
      {"one trailing byte fewer", [](Bytes* d) { d->pop_back(); }, "trailing bytes mismatch"},
      {"no trailing bytes",
       [](Bytes* d) {
         d->pop_back();
         d->pop_back();
       },
       "header does not match trailing bytes"},
      {"four trailing bytes",
       [](Bytes* d) {
         d->push_back(2);
         d->push_back(2);
       },
       "does not fit the framed form"},
      {"too short", [](Bytes* d) { d->resize(27); }, "does not fit the framed form"},
  };
  for (const Case& k : cases) {
    Bytes d = good;
    k.alter(&d);
    std::span<uint8_t> payload;
    Status st = e->DecryptStrict(d, &payload);
    EXPECT_FALSE(st.ok()) << k.name;
    EXPECT_NE(st.message().find(k.error), std::string::npos) << k.name << ": " << st.message();
  }

  // Right framing, wrong key: the inside does not read back.
  Material other = m;
  // The framing words depend on crc_key and magic, not on the AES key, so they still match under
  // `other`.
  other.key = Seq(16, 0x99);
  Bytes d = good;
  std::span<uint8_t> payload;
  EXPECT_FALSE(other.Build()->DecryptStrict(d, &payload).ok());

  // Bare form: whole blocks only.
  Material bare = m;
  bare.magic = 0;
  Bytes odd = bare.Build()->Encrypt(Seq(4));
  odd.push_back(0);
  EXPECT_FALSE(bare.Build()->DecryptStrict(odd, &payload).ok());
}

// `msg` is the expected log message; `error` must appear both as the status message and in the
// line's "error" field.
struct ConstructionCase {
  const char* name;
  std::string key, iv, crc_key, magic;  // base64 as given to GetEncrypter
  std::string msg, error;
};

std::string B64(size_t n) { return base64::Encode(std::string(n, 'x')); }

TEST(GetEncrypterTest, RefusesBadMaterialWithOneLineInOrder) {
  const std::string key = B64(16), iv = B64(16), magic = B64(4);
  // Several rows carry a second fault to pin the order: the base64 decodes, then reading the
  // magic, then key length, then IV length. In "empty magic" the 3-byte key is wrong too, yet EOF
  // is reported. Positions count input characters: "Y3Jj" is a full group, so '!' is at 4, while
  // the incomplete "AAA" is reported at its start.
  const ConstructionCase cases[] = {
      {"key first", "!!", "!!", "!!", "!!", "aesKey decode error",
       "illegal base64 data at input byte 0"},
      {"iv", key, "AAA", "!!", "", "aesIV decode error", "illegal base64 data at input byte 0"},
      {"crcKey", key, iv, "Y3Jj!", "", "crcKey decode error",
       "illegal base64 data at input byte 4"},
      {"crcMagic", key, iv, "", "AAAA=", "crcMagic decode error",
       "illegal base64 data at input byte 4"},
      {"empty magic", B64(3), iv, "", "", "crcMagic binary.Read failed:", "EOF"},
      {"one magic byte", key, iv, "", B64(1), "crcMagic binary.Read failed:", "unexpected EOF"},
      {"three magic bytes", key, B64(2), "", B64(3),
       "crcMagic binary.Read failed:", "unexpected EOF"},
      {"key length", B64(10), B64(8), "", magic, "aesKey length error",
       "invalid AES key length 10: must be 16, 24 or 32 bytes"},
      {"empty key", "", iv, "", magic, "aesKey length error",
       "invalid AES key length 0: must be 16, 24 or 32 bytes"},
      {"iv length", B64(32), B64(8), "", magic, "aesIV length error",
       "invalid AES IV length 8: must be 16 bytes"},
  };
  for (const ConstructionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Logged log;
    std::unique_ptr<Encrypter> e;
    Status st = GetEncrypter(true, log.logger, c.key, c.iv, c.crc_key, c.magic, &e);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(e, nullptr);
    auto lines = log.sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    LogLine line(lines[0]);
    EXPECT_EQ(line.Keys(), (std::vector<std::string>{"level", "ts", "msg", "error"}));
    EXPECT_EQ(line.level(), "error");
    EXPECT_EQ(line.msg(), c.msg);
    EXPECT_EQ(line.Str("error"), c.error);
  }
}

TEST(GetEncrypterTest, AcceptsEveryKeySizeSilently) {
  for (size_t len : {16, 24, 32}) {
    // The logger takes debug lines, so even a debug message on success would fail the test.
    Logged log;
    std::unique_ptr<Encrypter> e;
    EXPECT_TRUE(GetEncrypter(false, log.logger, B64(len), B64(16), "", B64(4), &e).ok());
    EXPECT_NE(e, nullptr);
    EXPECT_TRUE(log.sink->Lines().empty());
  }
}

}  // namespace
}  // namespace zelvar::tarsk_encrypt::testing
