// The handover's encoding: what a running process hands the process that
// takes over from it (its listening sockets, its sessions with their
// sockets, its tables), as records in messages. One pair of files holds the
// whole layout; the proxies export and import the plain structs below and
// never write bytes themselves. Any thread; plain values.
//
// Layout (every integer unsigned big-endian unless said otherwise):
//
//   message := magic "ZVHO" (4) | version (2) | record*
//   record  := kind (2) | length (4) | body[length]
//
// Each body is the fields of its struct in the order declared here:
// u8/u16/u32/u64 as they say, i64 as the u64 of its two's complement, bool
// as one byte 0 or 1, a text as its u32 length and its bytes, an address as
// family (1: 0 none, 4, 6) | 16 address bytes (IPv4 in IPv4-mapped form) |
// port (2) | zone (4), a local address as family (1) | 16 bytes | ifindex
// (4). A record that carries a socket holds the index of that descriptor
// among the ones its message carries (SCM_RIGHTS); once decoded, its `fd`
// is the descriptor itself.
//
// Version rule: any change of the layout, of a record's fields or of what
// one means bumps kHandoverVersion. A decoder takes only its own version:
// a process never imports a handover it might misread, and the old process
// keeps serving.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"
#include "net/packet_info.h"
#include "net/udp_address.h"

namespace zelvar::upgrade {

inline constexpr uint16_t kHandoverVersion = 3;
// The kernel passes at most this many descriptors in one message (SCM_MAX_FD).
inline constexpr size_t kMaxDescriptorsPerMessage = 253;
// Bytes of one message, header included: well inside a local datagram
// socket's send buffer, and the bound the receiver allocates.
inline constexpr size_t kMaxMessageBytes = 128 * 1024;
// Bound on a list inside one record (the directory's ports).
inline constexpr size_t kMaxListEntries = 65536;

// First message from each side: the version is in every message's header,
// the pid tells whom the other side speaks to.
struct Hello {
  uint32_t pid = 0;
  bool operator==(const Hello&) const = default;
};

// From the new process: it imported everything; the old process stops
// reading and leaves the sockets to it.
struct Ready {
  bool operator==(const Ready&) const = default;
};

// From the new process, after the first phase: every proxy stands on the
// listening sockets handed over, not reading yet; the old process may stop
// receiving and send the sessions.
struct Prepared {
  bool operator==(const Prepared&) const = default;
};

// From the new process: it cannot take over; the old one goes on.
struct Refusal {
  std::string error;
  bool operator==(const Refusal&) const = default;
};

// One proxy, in the order of the Manager's table; later records (of both
// phases) name it by its position among the Proxy records (`proxy`).
struct ProxyState {
  std::string definition;  // the definition as the API's JSON record
  uint32_t parts = 0;      // listening sockets, one per serving loop
  bool operator==(const ProxyState&) const = default;
};

// A part's listening socket.
struct ListenerState {
  uint32_t proxy = 0;
  uint32_t part = 0;
  int fd = -1;
  bool operator==(const ListenerState&) const = default;
};

// A proxy's heartbeat once it stopped: the sequence number of the last one
// sent, which the new process goes on from. One for every proxy.
struct HeartbeatState {
  uint32_t proxy = 0;
  uint32_t seq = 0;
  bool operator==(const HeartbeatState&) const = default;
};

// A client's session with its upstream-facing socket. Times are on the
// monotonic clock, which both processes share.
struct SessionState {
  uint32_t proxy = 0;
  uint32_t part = 0;
  int fd = -1;
  net::UdpAddress client;
  net::LocalAddress local;  // source of its answers on a wildcard bind
  int64_t packType = 0;
  int64_t lastActivity = 0;
  int64_t opened = 0;
  int64_t rateTat = 0;  // the client's rate bucket
  uint32_t drops = 0;   // the socket's drop total, as last reported
  bool answered = false;
  bool confirmed = false;
  // Addresses compare by family, endpoint and zone.
  bool operator==(const SessionState& o) const;
};

// A listening socket of the management API: its own (server 0) or its
// probes' (server 1).
struct ApiListenerState {
  uint8_t server = 0;
  int fd = -1;
  bool operator==(const ApiListenerState&) const = default;
};

// The watch file's state: the room read at start and a running countdown.
struct WatchState {
  std::string roomId;
  bool counting = false;
  // When counting: the activity the countdown runs from, on the wall clock
  // (nanoseconds since the epoch), which the countdown is kept on.
  int64_t lastActivity = 0;
  bool operator==(const WatchState&) const = default;
};

// Ports the definitions directory owns, each with the fingerprint of the
// definition as written there (the reload's way to tell a change).
struct DirectoryPort {
  uint16_t port = 0;
  std::array<uint8_t, 32> digest{};
  bool operator==(const DirectoryPort&) const = default;
};
struct DirectoryState {
  std::vector<DirectoryPort> ports;
  bool operator==(const DirectoryState&) const = default;
};

// Closes a phase of the state (1: proxies and listening sockets, sent while
// the old process still serves; 2: heartbeats and sessions, once it
// stopped): the counts let the receiver see that nothing is missing.
struct StateEnd {
  uint8_t phase = 0;
  uint32_t proxies = 0;  // ProxyState records (phase 1), HeartbeatState (phase 2)
  uint32_t listeners = 0;
  uint32_t sessions = 0;
  bool operator==(const StateEnd&) const = default;
};

using Record =
    std::variant<Hello, Ready, Prepared, Refusal, ProxyState, ListenerState, HeartbeatState,
                 SessionState, ApiListenerState, WatchState, DirectoryState, StateEnd>;

// The descriptor a record carries, or -1.
int DescriptorOf(const Record& record);

// One message as it crosses the channel: bytes and the descriptors sent
// with them (on the receiving side, owned by whoever holds the message).
struct Message {
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
};

// Packs records into as few messages as the limits allow, in order.
class MessageBuilder {
 public:
  // Fails only for a record that cannot fit one message by itself.
  Status Add(const Record& record);
  // The messages so far (at least one, perhaps holding no record).
  std::vector<Message> Finish();

 private:
  void open();
  std::vector<Message> done_;
  Message current_;
  bool empty_ = true;
};

// Decodes one message: its header, then every record, each checked against
// its length and the bytes left; descriptor indices must each name one of
// `message.fds` and every descriptor must be named exactly once. On
// failure nothing is appended and the descriptors stay the caller's to
// close; on success the records own them.
Status Decode(const Message& message, std::vector<Record>* out);

// Closes the descriptors the records hold.
void CloseDescriptors(const std::vector<Record>& records);

}  // namespace zelvar::upgrade
