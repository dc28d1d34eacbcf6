// The handover's encoding: every record kind comes back field for field,
// descriptors keep their records across message splits, and what another
// version, a cut message or garbage brings is refused without a read out
// of range (the sanitizer build sees those).
#include "upgrade/handover_format.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zelvar::upgrade {
namespace {

net::UdpAddress Addr(const char* text) {
  net::UdpAddress a;
  EXPECT_TRUE(net::UdpAddress::Resolve(text, &a).ok()) << text;
  return a;
}

net::LocalAddress Local6(const char* text, uint32_t ifindex) {
  net::LocalAddress a;
  a.family = AF_INET6;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a.addr), 1);
  a.ifindex = ifindex;
  return a;
}

net::LocalAddress Local4(const char* text) {
  net::LocalAddress a;
  a.family = AF_INET;
  a.addr.s6_addr[10] = 0xff;
  a.addr.s6_addr[11] = 0xff;
  EXPECT_EQ(inet_pton(AF_INET, text, &a.addr.s6_addr[12]), 1);
  return a;
}

// Steps of 7 modulo 256 make the 32 bytes of one digest all different, so a shifted or swapped
// byte shows: Digest(255) starts 255, 6, 13.
std::array<uint8_t, 32> Digest(uint8_t seed) {
  std::array<uint8_t, 32> d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
  return d;
}

SessionState Session(int fd, const char* client) {
  SessionState s;
  s.proxy = 7;
  s.part = 2;
  s.fd = fd;
  s.client = Addr(client);
  s.local = Local4("127.0.0.9");
  s.packType = 1;
  s.lastActivity = 1234567890123;
  s.opened = -5;  // any i64, the sign included
  s.rateTat = INT64_MAX;
  s.drops = 0xfffffffe;
  s.answered = true;
  s.confirmed = true;
  return s;
}

// Every kind, each field away from its default.
std::vector<Record> EveryKind() {
  SessionState v6 = Session(12, "[fe80::1%1]:65535");
  v6.local = Local6("fe80::2", 1);
  v6.answered = false;
  v6.confirmed = false;
  SessionState noLocal = Session(13, "10.0.0.1:1");
  noLocal.local = {};
  return {
      Hello{4242},
      Ready{},
      Prepared{},
      Refusal{std::string("cannot bind\0 here", 17)},
      ProxyState{R"({"id":"a","bind":":9000"})", 4},
      ListenerState{3, 1, 10},
      HeartbeatState{3, 0xabcdef01},
      Session(11, "192.0.2.1:5000"),
      v6,
      noLocal,
      ApiListenerState{1, 14},
      WatchState{"room-1", true, 987654321},
      WatchState{"", false, 0},
      DirectoryState{{{9000, Digest(1)}, {1, Digest(2)}, {65535, Digest(255)}}},
      DirectoryState{{}},
      StateEnd{2, 1, 2, 3},
  };
}

// Decodes the messages in order into one list, since Decode appends to what is there. Failures are
// EXPECTs because ASSERT cannot be used in a function that returns a value; callers compare the
// sizes before they index.
std::vector<Record> RoundTrip(const std::vector<Record>& in, std::vector<Message>* messages) {
  MessageBuilder b;
  for (const Record& r : in) EXPECT_TRUE(b.Add(r).ok());
  *messages = b.Finish();
  std::vector<Record> out;
  for (const Message& m : *messages) {
    const Status s = Decode(m, &out);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  return out;
}

TEST(HandoverFormat, EveryRecordComesBackFieldForField) {
  const std::vector<Record> in = EveryKind();
  std::vector<Message> messages;
  const std::vector<Record> out = RoundTrip(in, &messages);
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(out[i] == in[i]) << "record " << i;
  // The descriptors travel beside the bytes, in the records' order.
  EXPECT_EQ(messages[0].fds, (std::vector<int>{10, 11, 12, 13, 14}));
}

// Encoded below leans on this: it takes element 0 even for a list without records.
TEST(HandoverFormat, EmptyBuilderGivesOneEmptyMessage) {
  std::vector<Message> messages = MessageBuilder().Finish();
  ASSERT_EQ(messages.size(), 1u);
  std::vector<Record> out;
  EXPECT_TRUE(Decode(messages[0], &out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(HandoverFormat, MessagesSplitAtTheDescriptorAndByteLimits) {
  struct Case {
    const char* name;
    std::vector<Record> records;
  };
  std::vector<Record> sessions;
  for (int i = 0; i < 600; ++i) sessions.push_back(Session(1000 + i, "127.0.0.1:40000"));
  std::vector<Record> big;
  // Forty definitions of 10,000 bytes make 400,000 in all, which brings the byte limit into play,
  // while the 600 sessions reach the descriptor limit. A listener follows each definition, so its
  // descriptor must land in the same message as its record wherever the split falls.
  for (int i = 0; i < 40; ++i) {
    ProxyState p;
    p.definition.assign(10000, static_cast<char>('a' + i % 26));
    p.parts = 1;
    big.emplace_back(std::move(p));
    ListenerState l;
    l.proxy = static_cast<uint32_t>(i);
    l.fd = 5000 + i;
    big.emplace_back(l);
  }
  const Case cases[] = {{"600 sessions", sessions}, {"large definitions", big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> messages;
    const std::vector<Record> out = RoundTrip(c.records, &messages);
    EXPECT_GT(messages.size(), 1u);
    for (const Message& m : messages) {
      EXPECT_LE(m.fds.size(), kMaxDescriptorsPerMessage);
      EXPECT_LE(m.bytes.size(), kMaxMessageBytes);
    }
    ASSERT_EQ(out.size(), c.records.size());
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(out[i] == c.records[i]) << "record " << i;
    }
  }
}

TEST(HandoverFormat, RecordTooLargeForAMessageIsRefused) {
  MessageBuilder b;
  // The text alone is as long as a whole message may be, so with its headers it cannot fit, and a
  // record is not divided between messages. The next Add shows that the refused record left the
  // builder usable.
  EXPECT_FALSE(b.Add(ProxyState{std::string(kMaxMessageBytes, 'x'), 1}).ok());
  EXPECT_TRUE(b.Add(Hello{1}).ok());
}

// Bytes of a message holding `records`, for editing.
Message Encoded(const std::vector<Record>& records) {
  MessageBuilder b;
  for (const Record& r : records) EXPECT_TRUE(b.Add(r).ok());
  std::vector<Message> m = b.Finish();
  EXPECT_EQ(m.size(), 1u);
  return m[0];
}

constexpr size_t kHeader = 6;        // magic, version
// Two bytes of kind, then four of length, most significant first. Setting the byte at kHeader + 1
// to 0xee therefore gives kind 0x00ee, the 238 in the expected error.
constexpr size_t kRecordHeader = 6;  // kind, length

// Overwrites four bytes in place, so at + 3 must lie inside the vector; 1000 becomes 0, 0, 3, 232.
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

TEST(HandoverFormat, BadMessagesAreRefusedAndAppendNothing) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    void (*edit)(Message&);
    const char* error;
  };
  // The offsets in the edits follow the encoded layout, and the expected "handover version 4"
  // presumes a current version of 3, so a change to either means changing these cases. In a
  // session the client's family byte comes 12 bytes into the fields, and the local family 23 bytes
  // after that.
  const Case cases[] = {
      {"empty", {}, [](Message& m) { m.bytes.clear(); }, "not a handover message"},
      {"wrong magic", {}, [](Message& m) { m.bytes[0] = 'X'; }, "not a handover message"},
      {"newer version", {Hello{1}}, [](Message& m) { m.bytes[5] += 1; }, "handover version 4"},
      {"version 0", {Hello{1}}, [](Message& m) { m.bytes[5] = 0; }, "handover version 0"},
      {"unknown kind", {Hello{1}}, [](Message& m) { m.bytes[kHeader + 1] = 0xee; },
       "unknown handover record kind 238"},
      {"cut record header", {}, [](Message& m) { m.bytes.insert(m.bytes.end(), {0, 0, 0}); },
       "truncated"},
      {"length past the end", {Hello{1}},
       [](Message& m) { SetU32(m.bytes, kHeader + 2, 5); }, "truncated"},
      {"length past its fields", {Hello{1}},
       [](Message& m) {
         // Hello has four bytes of fields. Claiming 5 and adding a byte gets past the truncation
         // check, which the case above trips, and leaves one byte unread.
         SetU32(m.bytes, kHeader + 2, 5);
         m.bytes.push_back(0);
       },
       "longer than its fields"},
      {"text longer than the record", {Refusal{"abc"}},
       [](Message& m) { SetU32(m.bytes, kHeader + kRecordHeader, 0xffffffff); }, "truncated"},
      {"flag neither 0 nor 1", {WatchState{"", false, 0}},
       [](Message& m) { m.bytes[kHeader + kRecordHeader + 4] = 2; }, "neither 0 nor 1"},
      {"address family unknown", {Session(3, "127.0.0.1:1")},
       [](Message& m) { m.bytes[kHeader + kRecordHeader + 12] = 5; }, "unknown family"},
      {"local family unknown", {Session(3, "127.0.0.1:1")},
       [](Message& m) { m.bytes[kHeader + kRecordHeader + 12 + 23] = 9; }, "unknown family"},
      {"list over its bound", {DirectoryState{{{1, {}}}}},
       [](Message& m) { SetU32(m.bytes, kHeader + kRecordHeader, kMaxListEntries + 1); },
       "longer than any process keeps"},
      {"list cut", {DirectoryState{{{1, {}}}}},
       [](Message& m) { SetU32(m.bytes, kHeader + kRecordHeader, 1000); }, "truncated"},
      {"descriptor index out of range", {ListenerState{0, 0, 5}},
       [](Message& m) { SetU32(m.bytes, kHeader + kRecordHeader + 8, 1); },
       "does not carry"},
      {"descriptor named twice", {ListenerState{0, 0, 5}, ListenerState{0, 1, 6}},
       [](Message& m) {
         // The second listener's descriptor index: 6 of header, two record headers of 6, the first
         // listener's 12 bytes of fields and 8 into the second's make offset 38. Setting it from 1
         // to 0 makes both records name the first descriptor.
         SetU32(m.bytes, kHeader + 2 * kRecordHeader + 12 + 8, 0);
       },
       "same descriptor"},
      {"descriptor no record names", {Hello{1}}, [](Message& m) { m.fds.push_back(9); },
       "no record names"},
      {"too many descriptors", {},
       [](Message& m) { m.fds.assign(kMaxDescriptorsPerMessage + 1, 3); },
       "too many descriptors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Encoded(c.records);
    c.edit(m);
    // The list starts with one record, so the size check below shows that a refusal neither
    // appends nor clears.
    std::vector<Record> out{Ready{}};
    const Status s = Decode(m, &out);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    EXPECT_EQ(out.size(), 1u);
  }
}

// A message cut anywhere but between two records is refused.
TEST(HandoverFormat, EveryCutIsRefused) {
  const std::vector<Record> records = EveryKind();
  const Message whole = Encoded(records);
  // Record boundaries: after the header and after each record.
  std::vector<size_t> boundaries{kHeader};
  size_t at = kHeader;
  while (at < whole.bytes.size()) {
    // Hello is first: its length of 4 moves `at` from 6 to 16, past a record header of 6 and the
    // fields.
    const uint32_t length = (uint32_t{whole.bytes[at + 2]} << 24) |
                            (uint32_t{whole.bytes[at + 3]} << 16) |
                            (uint32_t{whole.bytes[at + 4]} << 8) | whole.bytes[at + 5];
    at += kRecordHeader + length;
    boundaries.push_back(at);
  }
  ASSERT_EQ(at, whole.bytes.size());
  for (size_t n = 0; n < whole.bytes.size(); ++n) {
    // A cut on a boundary can leave a well-formed shorter message: 6 bytes are the header alone
    // and 16 are the header and Hello.
    if (std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end()) continue;
    Message cut;
    cut.bytes.assign(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(n));
    std::vector<Record> out;
    EXPECT_FALSE(Decode(cut, &out).ok()) << "cut at " << n;
    // Records that were complete before the cut must not come out either: a message counts as a
    // whole or not at all.
    EXPECT_TRUE(out.empty());
  }
}

// Garbage after a valid header: refused or read, never a read out of range.
TEST(HandoverFormat, GarbageNeverReadsOutOfRange) {
  // The fixed seed gives the same messages on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  const Message valid = Encoded(EveryKind());
  for (int round = 0; round < 3000; ++round) {
    Message m;
    m.bytes.assign(valid.bytes.begin(), valid.bytes.begin() + kHeader);
    if (round % 2 == 0) {
      // Mutations of a valid message: few bytes changed.
      m = valid;
      // Positions start after the header, since a changed magic or version would end the decoding
      // at once. The three picks may coincide.
      for (int k = 0; k < 3; ++k) m.bytes[kHeader + rng() % (m.bytes.size() - kHeader)] = rng();
    } else {
      const size_t n = rng() % 200;
      // About a quarter of the bytes are forced to zero, which makes small big-endian kinds and
      // lengths likelier, so more rounds get as far as the fields.
      for (size_t i = 0; i < n; ++i) m.bytes.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng()));
      m.fds.assign(rng() % 4, 3);
    }
    std::vector<Record> out;
    (void)Decode(m, &out);
  }
}

}  // namespace
}  // namespace zelvar::upgrade
