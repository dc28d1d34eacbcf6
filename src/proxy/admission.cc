/*
 * Turns a definition's optional fields into checked limits, then decides per source address
 * whether a new session may open. The constructor derives the two token rates once, and Check,
 * Opened and Closed all work on the sources_ table, keyed by KeyOf. Check only asks; the caller
 * reports the session through Opened once it exists and through Closed when it ends, with the same
 * source address, or the counts drift.
 */
#include "proxy/admission.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace zelvar::proxy {
namespace {

Status FieldError(std::string_view key, const std::string& why) {
  return Status::Error(std::string(key) + ": " + why);
}

// An absent value leaves *out at the caller's default, which is 0 (off) for these limits.
Status ReadCount(std::string_view key, const std::optional<int64_t>& value, int64_t* out) {
  if (!value) return Status::Ok();
  if (*value < 0) return FieldError(key, "must be 0 or more");
  *out = *value;
  return Status::Ok();
}

// Stops at the first text that does not parse; entries before it are already in *out by then.
Status ReadList(std::string_view key, const std::optional<TextList>& list, net::CidrList* out) {
  if (!list) return Status::Ok();
  for (const std::string& text : *list) {
    net::Cidr cidr;
    Status st = net::ParseCidr(text, &cidr);
    if (!st.ok()) return FieldError(key, st.message());
    out->Add(cidr);
  }
  return Status::Ok();
}

}  // namespace

Status ReadAdmissionLimits(const ProxyInstance& d, AdmissionLimits* out) {
  if (!d.Invalid.empty()) return Status::Error(d.Invalid);
  // Filled locally and moved out at the end, so a failed read leaves *out as it was.
  AdmissionLimits l;
  Status st = ReadCount("maxClients", d.MaxClients, &l.maxClients);
  // Each read runs only while st is ok, so the first bad field in this order is the one reported.
  if (st.ok()) st = ReadCount("maxClientsPerSource", d.MaxClientsPerSource, &l.maxClientsPerSource);
  if (st.ok()) st = ReadCount("newClientsPerSecond", d.NewClientsPerSecond, &l.newClientsPerSecond);
  if (st.ok()) st = ReadCount("clientRate", d.ClientRate, &l.clientRate);
  if (st.ok()) st = ReadList("allowSources", d.AllowSources, &l.allow);
  if (st.ok()) st = ReadList("denySources", d.DenySources, &l.deny);
  if (st.ok()) st = ReadCount("maxQueueDelay", d.MaxQueueDelay, &l.maxQueueDelay);
  if (st.ok()) st = ReadCount("loops", d.Loops, &l.loops);
  if (st.ok() && l.loops > kMaxLoops) {
    st = FieldError("loops", "must be " + std::to_string(kMaxLoops) + " or less");
  }
  if (!st.ok()) return st;
  // Presence counts, not content: an allowSources list that is given but empty makes Check deny
  // every source.
  l.allowListed = d.AllowSources.has_value();
  *out = std::move(l);
  return Status::Ok();
}

// A rate of 100 gives a burst of 25; a rate of 10 gives 2, raised to 4.
int64_t ClientRateBurst(int64_t clientRate) { return std::max<int64_t>(clientRate / 4, 4); }

Admission::Admission(AdmissionLimits limits) : limits_(std::move(limits)) {
  if (limits_.clientRate > 0) {
    clientRate_ = RateSpec::Of(limits_.clientRate, ClientRateBurst(limits_.clientRate));
  }
  if (limits_.newClientsPerSecond > 0) {
    // Up to a second's worth at once: a party joining together is let in.
    newSessionRate_ = RateSpec::Of(limits_.newClientsPerSecond, limits_.newClientsPerSecond);
  }
}

Admission::SourceKey Admission::KeyOf(const net::UdpAddress& src) {
  uint8_t ip[16];
  src.Ip16(ip);
  SourceKey k;
  std::memcpy(&k.hi, ip, 8);
  std::memcpy(&k.lo, ip + 8, 8);
  if (!src.is_ipv4()) k.lo = 0;  // one IPv6 source is a /64
  return k;
}

Admission::Verdict Admission::Check(const net::UdpAddress& src, int64_t now) const {
  if (limits_.allowListed || !limits_.deny.empty()) {
    uint8_t ip[16];
    src.Ip16(ip);
    if (limits_.deny.Contains(ip)) return Verdict::kDenied;
    if (limits_.allowListed && !limits_.allow.Contains(ip)) return Verdict::kDenied;
  }
  if (!limits_.bySource()) return Verdict::kAdmit;
  auto it = sources_.find(KeyOf(src));
  if (it == sources_.end()) return Verdict::kAdmit;
  const Source& s = it->second;
  // With a cap of 3, a source holding 2 sessions may open a third and is refused a fourth.
  if (limits_.maxClientsPerSource > 0 && s.sessions >= limits_.maxClientsPerSource) {
    return Verdict::kPerSourceCap;
  }
  if (limits_.newClientsPerSecond > 0) {
    // The token is taken from a copy; Opened takes the real one.
    RateBucket probe = s.newSessions;  // Check changes nothing
    if (!probe.Take(now, newSessionRate_)) return Verdict::kNewSessionRate;
  }
  return Verdict::kAdmit;
}

void Admission::Opened(const net::UdpAddress& src, int64_t now) {
  if (!limits_.bySource()) return;
  Source& s = sources_[KeyOf(src)];
  ++s.sessions;
  if (limits_.newClientsPerSecond > 0) s.newSessions.Take(now, newSessionRate_);
  // The entry just counted has a session, so this pass cannot drop it.
  if (sources_.size() >= pruneAt_) prune(now);
}

void Admission::Closed(const net::UdpAddress& src, int64_t now) {
  if (!limits_.bySource()) return;
  auto it = sources_.find(KeyOf(src));
  if (it == sources_.end()) return;
  Source& s = it->second;
  if (s.sessions > 0) --s.sessions;
  // A source without sessions is kept only while its new-session bucket
  // still remembers recent openings.
  if (s.sessions == 0 && s.newSessions.Full(now)) sources_.erase(it);
}

// Sources without sessions whose buckets filled up again are forgotten;
// the next pass comes when the table has doubled, so the cost per opening
// stays constant.
void Admission::prune(int64_t now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (it->second.sessions == 0 && it->second.newSessions.Full(now)) {
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
  // With 300 sources left the next pass comes at 1024, with 5000 left at 10000.
  pruneAt_ = std::max<size_t>(1024, sources_.size() * 2);
}

}  // namespace zelvar::proxy
