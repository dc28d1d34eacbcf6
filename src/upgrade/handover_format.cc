#include "upgrade/handover_format.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>

namespace zelvar::upgrade {
namespace {

constexpr uint8_t kMagic[4] = {'Z', 'V', 'H', 'O'};
constexpr size_t kHeaderBytes = sizeof(kMagic) + 2;
constexpr size_t kRecordHeaderBytes = 2 + 4;
constexpr uint8_t kNoFamily = 0;
constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

// Record kinds on the wire: the index of the struct in Record, fixed by the
// version.
template <typename T, size_t I = 0>
constexpr uint16_t KindOf() {
  if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Record>>) {
    return I;
  } else {
    return KindOf<T, I + 1>();
  }
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(*out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(s.data(), s.size());
  }
  void Address(const net::UdpAddress& a) {
    uint8_t ip[16] = {};
    if (a.empty()) {
      U8(kNoFamily);
    } else {
      U8(a.family() == AF_INET ? kFamily4 : kFamily6);
      a.Ip16(ip);
    }
    Bytes(ip, sizeof(ip));
    U16(a.empty() ? 0 : a.port());
    U32(a.empty() ? 0 : a.scope_id());
  }
  void Local(const net::LocalAddress& a) {
    U8(a.family == AF_INET ? kFamily4 : a.family == AF_INET6 ? kFamily6 : kNoFamily);
    Bytes(&a.addr, sizeof(a.addr));
    U32(a.ifindex);
  }
  // Descriptors go with the message; the record holds their index.
  void Descriptor(int fd, std::vector<int>* fds) {
    U32(static_cast<uint32_t>(fds->size()));
    fds->push_back(fd);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Reads a body; every read checks what is left, and a failed read leaves
// the reader failed for good.
class Reader {
 public:
  Reader(std::span<const uint8_t> in, std::span<const int> fds, std::vector<bool>* used)
      : in_(in), fds_(fds), used_(*used) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return in_.empty(); }
  const std::string& error() const { return error_; }

  void Fail(std::string why) {
    if (ok_) error_ = std::move(why);
    ok_ = false;
  }

  uint8_t U8() {
    const uint8_t* p = take(1);
    return p == nullptr ? 0 : p[0];
  }
  uint16_t U16() {
    const uint8_t* p = take(2);
    return p == nullptr ? 0 : static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  uint32_t U32() {
    const uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  uint64_t U64() {
    const uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  void Raw(uint8_t* out, size_t n) {
    const uint8_t* p = take(n);
    if (p != nullptr) std::memcpy(out, p, n);
  }
  bool Bool() {
    const uint8_t v = U8();
    if (v > 1) Fail("a flag is neither 0 nor 1");
    return v == 1;
  }
  std::string Text() {
    const uint32_t n = U32();
    const uint8_t* p = take(n);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }
  net::UdpAddress Address() {
    const uint8_t family = U8();
    const uint8_t* ip = take(16);
    const uint16_t port = U16();
    const uint32_t zone = U32();
    if (!ok_) return {};
    if (family == kNoFamily) return {};
    if (family == kFamily4) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      std::memcpy(&sa.sin_addr, ip + 12, 4);
      sa.sin_port = htons(port);
      return net::UdpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    }
    if (family == kFamily6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      std::memcpy(&sa.sin6_addr, ip, 16);
      sa.sin6_port = htons(port);
      sa.sin6_scope_id = zone;
      return net::UdpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    }
    Fail("an address has an unknown family");
    return {};
  }
  net::LocalAddress Local() {
    net::LocalAddress a;
    const uint8_t family = U8();
    const uint8_t* ip = take(16);
    a.ifindex = U32();
    if (!ok_) return {};
    if (family == kFamily4) {
      a.family = AF_INET;
    } else if (family == kFamily6) {
      a.family = AF_INET6;
    } else if (family != kNoFamily) {
      Fail("a local address has an unknown family");
      return {};
    }
    if (a.family != AF_UNSPEC) std::memcpy(&a.addr, ip, 16);
    a.ifindex = a.family == AF_UNSPEC ? 0 : a.ifindex;
    return a;
  }
  int Descriptor() {
    const uint32_t index = U32();
    if (!ok_) return -1;
    if (index >= fds_.size()) {
      Fail("a record names a descriptor the message does not carry");
      return -1;
    }
    if (used_[index]) {
      Fail("two records name the same descriptor");
      return -1;
    }
    used_[index] = true;
    return fds_[index];
  }

 private:
  const uint8_t* take(size_t n) {
    if (!ok_) return nullptr;
    if (n > in_.size()) {
      Fail("a record is truncated");
      return nullptr;
    }
    const uint8_t* p = in_.data();
    in_ = in_.subspan(n);
    return p;
  }

  std::span<const uint8_t> in_;
  std::span<const int> fds_;
  std::vector<bool>& used_;
  bool ok_ = true;
  std::string error_;
};

// One function per record, for both directions: the fields in wire order.
struct Encoder {
  Writer& w;
  std::vector<int>* fds;

  void operator()(const Hello& r) { w.U32(r.pid); }
  void operator()(const Ready&) {}
  void operator()(const Prepared&) {}
  void operator()(const Refusal& r) { w.Text(r.error); }
  void operator()(const ProxyState& r) {
    w.Text(r.definition);
    w.U32(r.parts);
  }
  void operator()(const HeartbeatState& r) {
    w.U32(r.proxy);
    w.U32(r.seq);
  }
  void operator()(const ListenerState& r) {
    w.U32(r.proxy);
    w.U32(r.part);
    w.Descriptor(r.fd, fds);
  }
  void operator()(const SessionState& r) {
    w.U32(r.proxy);
    w.U32(r.part);
    w.Descriptor(r.fd, fds);
    w.Address(r.client);
    w.Local(r.local);
    w.I64(r.packType);
    w.I64(r.lastActivity);
    w.I64(r.opened);
    w.I64(r.rateTat);
    w.U32(r.drops);
    w.Bool(r.answered);
    w.Bool(r.confirmed);
  }
  void operator()(const ApiListenerState& r) {
    w.U8(r.server);
    w.Descriptor(r.fd, fds);
  }
  void operator()(const WatchState& r) {
    w.Text(r.roomId);
    w.Bool(r.counting);
    w.I64(r.lastActivity);
  }
  void operator()(const DirectoryState& r) {
    w.U32(static_cast<uint32_t>(r.ports.size()));
    for (const DirectoryPort& p : r.ports) {
      w.U16(p.port);
      w.Bytes(p.digest.data(), p.digest.size());
    }
  }
  void operator()(const StateEnd& r) {
    w.U8(r.phase);
    w.U32(r.proxies);
    w.U32(r.listeners);
    w.U32(r.sessions);
  }
};

struct DecodeInto {
  Reader& r;

  void operator()(Hello& o) { o.pid = r.U32(); }
  void operator()(Ready&) {}
  void operator()(Prepared&) {}
  void operator()(Refusal& o) { o.error = r.Text(); }
  void operator()(ProxyState& o) {
    o.definition = r.Text();
    o.parts = r.U32();
  }
  void operator()(HeartbeatState& o) {
    o.proxy = r.U32();
    o.seq = r.U32();
  }
  void operator()(ListenerState& o) {
    o.proxy = r.U32();
    o.part = r.U32();
    o.fd = r.Descriptor();
  }
  void operator()(SessionState& o) {
    o.proxy = r.U32();
    o.part = r.U32();
    o.fd = r.Descriptor();
    o.client = r.Address();
    o.local = r.Local();
    o.packType = r.I64();
    o.lastActivity = r.I64();
    o.opened = r.I64();
    o.rateTat = r.I64();
    o.drops = r.U32();
    o.answered = r.Bool();
    o.confirmed = r.Bool();
  }
  void operator()(ApiListenerState& o) {
    o.server = r.U8();
    o.fd = r.Descriptor();
  }
  void operator()(WatchState& o) {
    o.roomId = r.Text();
    o.counting = r.Bool();
    o.lastActivity = r.I64();
  }
  void operator()(DirectoryState& o) {
    const uint32_t n = r.U32();
    if (n > kMaxListEntries) {
      r.Fail("a list is longer than any process keeps");
      return;
    }
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      DirectoryPort p;
      p.port = r.U16();
      r.Raw(p.digest.data(), p.digest.size());
      o.ports.push_back(p);
    }
  }
  void operator()(StateEnd& o) {
    o.phase = r.U8();
    o.proxies = r.U32();
    o.listeners = r.U32();
    o.sessions = r.U32();
  }
};

// A default-constructed record of `kind`; false for a kind this version
// does not know.
template <size_t I = 0>
bool MakeRecord(uint16_t kind, Record* out) {
  if constexpr (I < std::variant_size_v<Record>) {
    if (kind == I) {
      out->emplace<I>();
      return true;
    }
    return MakeRecord<I + 1>(kind, out);
  } else {
    return false;
  }
}

bool SameAddress(const net::UdpAddress& a, const net::UdpAddress& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return a.family() == b.family() && a.SameEndpoint(b) && a.scope_id() == b.scope_id();
}

}  // namespace

bool SessionState::operator==(const SessionState& o) const {
  return proxy == o.proxy && part == o.part && fd == o.fd && SameAddress(client, o.client) &&
         local == o.local && packType == o.packType && lastActivity == o.lastActivity &&
         opened == o.opened && rateTat == o.rateTat && drops == o.drops &&
         answered == o.answered && confirmed == o.confirmed;
}

int DescriptorOf(const Record& record) {
  return std::visit(
      [](const auto& r) {
        if constexpr (requires { r.fd; }) {
          return r.fd;
        } else {
          return -1;
        }
      },
      record);
}

void MessageBuilder::open() {
  current_ = Message{};
  current_.bytes.insert(current_.bytes.end(), std::begin(kMagic), std::end(kMagic));
  Writer(&current_.bytes).U16(kHandoverVersion);
  empty_ = true;
}

Status MessageBuilder::Add(const Record& record) {
  if (current_.bytes.empty()) open();
  // A body's size does not depend on the descriptors' indices: measure it
  // first, then write it into the message it goes to.
  std::vector<uint8_t> body;
  std::vector<int> fds;
  Writer measure(&body);
  std::visit(Encoder{measure, &fds}, record);
  const size_t bytes = kRecordHeaderBytes + body.size();
  if (kHeaderBytes + bytes > kMaxMessageBytes) {
    return Status::Error("a handover record of " + std::to_string(bytes) +
                         " bytes does not fit one message");
  }
  if (!empty_ && (current_.bytes.size() + bytes > kMaxMessageBytes ||
                  current_.fds.size() + fds.size() > kMaxDescriptorsPerMessage)) {
    done_.push_back(std::move(current_));
    open();
  }
  Writer out(&current_.bytes);
  out.U16(std::visit([](const auto& r) { return KindOf<std::decay_t<decltype(r)>>(); }, record));
  out.U32(static_cast<uint32_t>(body.size()));
  std::visit(Encoder{out, &current_.fds}, record);
  empty_ = false;
  return Status::Ok();
}

std::vector<Message> MessageBuilder::Finish() {
  if (current_.bytes.empty()) open();
  done_.push_back(std::move(current_));
  current_ = Message{};
  return std::move(done_);
}

Status Decode(const Message& message, std::vector<Record>* out) {
  std::span<const uint8_t> in(message.bytes);
  if (in.size() < kHeaderBytes || std::memcmp(in.data(), kMagic, sizeof(kMagic)) != 0) {
    return Status::Error("not a handover message");
  }
  const uint16_t version = static_cast<uint16_t>((in[4] << 8) | in[5]);
  if (version != kHandoverVersion) {
    return Status::Error("handover version " + std::to_string(version) + ", this process speaks " +
                         std::to_string(kHandoverVersion));
  }
  if (message.fds.size() > kMaxDescriptorsPerMessage) {
    return Status::Error("a handover message carries too many descriptors");
  }
  in = in.subspan(kHeaderBytes);
  std::vector<bool> used(message.fds.size(), false);
  std::vector<Record> records;
  while (!in.empty()) {
    if (in.size() < kRecordHeaderBytes) return Status::Error("a record is truncated");
    const uint16_t kind = static_cast<uint16_t>((in[0] << 8) | in[1]);
    const uint32_t length = (uint32_t{in[2]} << 24) | (uint32_t{in[3]} << 16) |
                            (uint32_t{in[4]} << 8) | uint32_t{in[5]};
    in = in.subspan(kRecordHeaderBytes);
    if (length > in.size()) return Status::Error("a record is truncated");
    Record record;
    if (!MakeRecord(kind, &record)) {
      return Status::Error("unknown handover record kind " + std::to_string(kind));
    }
    Reader r(in.subspan(0, length), message.fds, &used);
    std::visit(DecodeInto{r}, record);
    if (r.ok() && !r.AtEnd()) r.Fail("a record is longer than its fields");
    if (!r.ok()) return Status::Error(r.error());
    in = in.subspan(length);
    records.push_back(std::move(record));
  }
  for (bool u : used) {
    if (!u) return Status::Error("a handover message carries a descriptor no record names");
  }
  out->insert(out->end(), std::make_move_iterator(records.begin()),
              std::make_move_iterator(records.end()));
  return Status::Ok();
}

void CloseDescriptors(const std::vector<Record>& records) {
  for (const Record& r : records) {
    const int fd = DescriptorOf(r);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace zelvar::upgrade
