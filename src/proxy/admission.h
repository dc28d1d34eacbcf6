// Admission: who may open a new client session on a proxy, under the
// optional limits of its definition (maxClients, maxClientsPerSource,
// newClientsPerSecond, clientRate, allowSources, denySources), and the
// per-source bookkeeping those limits need. Which session to close under
// pressure is the proxy's business (ConnectionTable keeps the order); this
// piece only answers questions and counts sources.
//
// Without limits every check is one branch and no table is kept. Used by
// the proxy's loop thread only; ReadAdmissionLimits by any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/status.h"
#include "net/cidr.h"
#include "net/udp_address.h"
#include "proxy/proxy_instance.h"
#include "proxy/rate_bucket.h"

namespace zelvar::proxy {

// The limits of one proxy; 0 (or absent) turns a limit off.
struct AdmissionLimits {
  int64_t maxClients = 0;           // sessions of the proxy
  int64_t maxClientsPerSource = 0;  // sessions per source address (IPv6: per /64)
  int64_t newClientsPerSecond = 0;  // new sessions per second per source address
  // Not about sessions: milliseconds a datagram may wait in the relay
  // (Proxy::MaxQueueDelay). Read here with the others so that every
  // optional field is checked in one place.
  int64_t maxQueueDelay = 0;
  // Not about sessions either: how many of the process's loops serve the
  // proxy (Proxy::Loops), 0 or 1 for one; at most kMaxLoops.
  int64_t loops = 0;
  int64_t clientRate = 0;           // datagrams per second per session
  bool allowListed = false;         // allowSources given: only what it lists
  net::CidrList allow{};
  net::CidrList deny{};  // wins over `allow`

  bool bySource() const { return maxClientsPerSource > 0 || newClientsPerSecond > 0; }
  // Whether any limit on sessions or their datagrams is set (maxQueueDelay
  // is not one): without one an Admission admits everything.
  bool any() const {
    return maxClients > 0 || bySource() || clientRate > 0 || allowListed || !deny.empty();
  }
};

// The most loops a definition may ask for (as many as the pool may have).
inline constexpr int64_t kMaxLoops = 1024;

// Reads and checks the optional fields of a definition. An error names the
// field by its JSON key ("maxClients: must be 0 or more").
Status ReadAdmissionLimits(const ProxyInstance& definition, AdmissionLimits* out);

// A short burst for clientRate: a quarter of a second's worth, at least 4.
int64_t ClientRateBurst(int64_t clientRate);

class Admission {
 public:
  enum class Verdict {
    kAdmit,
    kDenied,          // allow or deny lists
    kPerSourceCap,    // maxClientsPerSource
    kNewSessionRate,  // newClientsPerSecond
  };

  Admission() = default;
  explicit Admission(AdmissionLimits limits);

  const AdmissionLimits& limits() const { return limits_; }

  // A datagram from `src`, which has no session, asks for one at `now`.
  // Changes nothing: Opened does once the session exists.
  Verdict Check(const net::UdpAddress& src, int64_t now) const;
  // Whether `sessions` open sessions leave no room under maxClients.
  bool AtCap(size_t sessions) const {
    return limits_.maxClients > 0 && sessions >= static_cast<uint64_t>(limits_.maxClients);
  }
  // A session of `src` was opened, or closed.
  void Opened(const net::UdpAddress& src, int64_t now);
  void Closed(const net::UdpAddress& src, int64_t now);

  // For a datagram of an existing session: takes a token from its bucket
  // under clientRate; false when the datagram is over the rate. Costs one
  // branch when clientRate is off.
  bool TakeDatagram(RateBucket* bucket, int64_t now) const {
    return limits_.clientRate <= 0 || bucket->Take(now, clientRate_);
  }

  // Source addresses with bookkeeping now (for tests and pruning).
  size_t sourcesTracked() const { return sources_.size(); }

 private:
  // A source address: IPv4 whole, IPv6 to its /64, in 16-byte form.
  struct SourceKey {
    uint64_t hi = 0, lo = 0;
    bool operator==(const SourceKey&) const = default;
  };
  struct SourceKeyHash {
    size_t operator()(const SourceKey& k) const {
      uint64_t h = (k.hi * 0x9E3779B97F4A7C15ull) ^ (k.lo * 0xC2B2AE3D27D4EB4Full);
      return static_cast<size_t>(h ^ (h >> 31));
    }
  };
  struct Source {
    int64_t sessions = 0;
    RateBucket newSessions;
  };
  static SourceKey KeyOf(const net::UdpAddress& src);
  void prune(int64_t now);

  AdmissionLimits limits_;
  RateSpec clientRate_;
  RateSpec newSessionRate_;
  std::unordered_map<SourceKey, Source, SourceKeyHash> sources_;
  size_t pruneAt_ = 1024;  // table size that triggers dropping idle sources
};

}  // namespace zelvar::proxy
