// A proxy's share of a live upgrade: the old process stops its sockets and
// exports them with their sessions as records; the new one adopts them.
// The bytes are upgrade/'s business; here only the state moves.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/mutex_lock.h"
#include "net/clock.h"
#include "proxy/proxy.h"

namespace zelvar::proxy {
namespace {

// How often StopReceiving looks whether the loops are done; they have only
// what they took ahead to handle, well under a millisecond's work.
constexpr auto kQuietCheck = std::chrono::microseconds(200);

}  // namespace

// ---- the part, on its loop ----

bool ProxyPart::adoptListener(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  int type = 0;
  socklen_t typeLen = sizeof type;
  // On failure nothing of the part has changed and `fd` stays open, so it is still the caller's to
  // close. Family and type are both asked for, since a stream socket over IPv4 would pass the
  // family test alone.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM) {
    return false;
  }
  const net::UdpAddress at = net::UdpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), len);
  answerPath.family = local.ss_family;
  // The socket reports destinations already when it was a wildcard.
  answerPath.packetInfo = at.is_unspecified();
  listenerConn = fd;
  return true;
}

bool ProxyPart::stopReceiving() {
  net::EventLoop& loop = home->loop;
  loop.AssertInLoopThread();
  frozen = true;
  bool ok = loop.StopReceiving(listenerConn, listenerWatch);
  // The stop stands left of `&& ok` so that it runs for every session: after one refusal the rest
  // are still stopped, and the result stays false.
  connsMap.ForEach([&](uint32_t, connection& c) { ok = loop.StopReceiving(c.udp, c.watch) && ok; });
  return ok;
}

bool ProxyPart::receivingStopped() {
  net::EventLoop& loop = home->loop;
  loop.AssertInLoopThread();
  bool quiet = loop.ReceivingStopped(listenerWatch);
  connsMap.ForEach([&](uint32_t, connection& c) { quiet = quiet && loop.ReceivingStopped(c.watch); });
  return quiet;
}

// Undoes stopReceiving by giving each socket a new watch in place of the stopped one. A part that
// is not frozen returns at once, so a repeated call does nothing there.
void ProxyPart::resumeReceiving() {
  net::EventLoop& loop = home->loop;
  loop.AssertInLoopThread();
  if (!frozen) return;
  frozen = false;
  const size_t size = static_cast<size_t>(proxy.BufferSize);
  loop.Unwatch(listenerConn, listenerWatch);
  listenerWatch = loop.WatchReceive(listenerConn, this, kListenerArg, size);
  answerPath.watch = listenerWatch;
  connsMap.ForEach([&](uint32_t slot, connection& c) {
    loop.Unwatch(c.udp, c.watch);
    c.watch = loop.WatchReceive(c.udp, this, connsMap.RefAt(slot).Pack(), size);
  });
}

// Copies each session's state and the number of its descriptor. Nothing is closed or erased, so
// the part can still resume afterwards.
void ProxyPart::exportSessions(uint32_t proxyIndex, uint32_t partIndex,
                               std::vector<upgrade::Record>* out) {
  home->loop.AssertInLoopThread();
  connsMap.ForEach([&](uint32_t, connection& c) {
    upgrade::SessionState s;
    s.proxy = proxyIndex;
    s.part = partIndex;
    s.fd = c.udp;
    s.client = c.client;
    s.local = c.local;
    s.packType = c.packType;
    s.lastActivity = c.lastActivity;
    s.opened = c.opened;
    s.rateTat = c.rate.State();
    s.drops = c.drops;
    s.answered = c.answered;
    s.confirmed = c.confirmed;
    out->push_back(s);
  });
}

// Takes over `s.fd`: it ends up in the table or is closed here. The duplicate test comes first, so
// a session already there takes nothing from the budget.
void ProxyPart::importSession(const upgrade::SessionState& s) {
  home->loop.AssertInLoopThread();
  const net::ClientKey key = net::ClientKey::Of(s.client);
  // The sessions the budget counts are the old process's, which it counted
  // within the same limit; one taken twice (a broken sender) is dropped.
  if (connsMap.Find(key) != nullptr || !proxy.Budget->TryTake()) {
    ::close(s.fd);
    return;
  }
  connection c;
  c.udp = s.fd;
  c.lastActivity = s.lastActivity;
  c.packType = s.packType == kHeartbeatPacket ? kHeartbeatPacket : kClientPacket;
  c.client = s.client;
  c.local = s.local;
  c.drops = s.drops;
  c.opened = s.opened;
  c.answered = s.answered;
  c.confirmed = s.confirmed || c.packType == kHeartbeatPacket;
  c.rate.Restore(s.rateTat);
  // Inserted before it is watched, because the watch's argument is the entry's packed reference.
  // The token is then stored in the table's entry, through Get, and not in the local `c`.
  const ConnectionTable::Ref ref = connsMap.Insert(key, c);
  connection* added = connsMap.Get(ref);
  if (added != nullptr) {
    added->watch =
        home->loop.WatchReceive(s.fd, this, ref.Pack(), static_cast<size_t>(proxy.BufferSize));
  }
  // A watch of 0 means the loop did not take the socket. Table entry, descriptor and budget unit
  // are given back; the counters below have not been touched yet.
  if (added == nullptr || added->watch == 0) {
    connsMap.Erase(ref.slot);
    ::close(s.fd);
    proxy.Budget->Give();
    return;
  }
  if (c.packType == kHeartbeatPacket) {
    ++heartbeatConns;
  } else {
    proxy.reserveSession(nullptr);  // counted under maxClients as before
    if (admission) admission->Opened(c.client, net::MonotonicNanos());
  }
}

// ---- the proxy ----

void Proxy::PostStopReceiving(LoopTasks* tasks, std::atomic<bool>* refused) {
  MutexLock lock(&lifecycleMu);
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart* p = &part(i);
    if (p->home == nullptr) continue;
    tasks->Add(&p->home->loop, [p, refused] {
      if (!p->stopReceiving()) refused->store(true, std::memory_order_relaxed);
    });
  }
}

void Proxy::PostQuietCheck(LoopTasks* tasks, std::atomic<bool>* busy, uint32_t index,
                           std::vector<char>* exported, ExportQueue* out) {
  MutexLock lock(&lifecycleMu);
  // Later passes keep the marks of earlier ones. Each loop writes its own element through a
  // pointer, so the vector must not be resized while tasks are pending, and one pass must end
  // before the next reads the marks.
  if (exported->size() != parts()) exported->assign(parts(), 0);
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart* p = &part(i);
    // With three parts of which only part 1 was still busy, the next pass adds one task, for part
    // 1, so the sessions of the others are not exported twice.
    if (p->home == nullptr || (*exported)[i] != 0) continue;
    char* done = &(*exported)[i];
    const auto partIndex = static_cast<uint32_t>(i);
    tasks->Add(&p->home->loop, [p, busy, index, partIndex, done, out] {
      if (!p->receivingStopped()) {
        busy->store(true, std::memory_order_relaxed);
        return;
      }
      std::vector<upgrade::Record> records;
      if (partIndex == 0) records.emplace_back(upgrade::HeartbeatState{index, p->seqId});
      p->exportSessions(index, partIndex, &records);
      out->Push(std::move(records));
      *done = 1;
    });
  }
}

void Proxy::PostExportListeners(LoopTasks* tasks, uint32_t index,
                                std::vector<std::vector<upgrade::Record>>* out) {
  MutexLock lock(&lifecycleMu);
  // Sized before pointers are taken: each task fills its own element, so the loops need no lock
  // between them, and the result is in part order whichever loop finishes first.
  out->assign(parts(), {});
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart* p = &part(i);
    if (p->home == nullptr) continue;
    std::vector<upgrade::Record>* mine = &(*out)[i];
    const auto partIndex = static_cast<uint32_t>(i);
    tasks->Add(&p->home->loop, [p, index, partIndex, mine] {
      mine->push_back(upgrade::ListenerState{index, partIndex, p->listenerConn});
    });
  }
}

// Stops and checks the parts one after another, waiting for each loop. `deadline` is an absolute
// time on the net::MonotonicNanos clock. Success leaves the parts frozen; a refusal or a timeout
// resumes them before returning false.
bool Proxy::StopReceiving(int64_t deadline) {
  MutexLock lock(&lifecycleMu);
  if (closed) return false;
  bool ok = true;
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart& p = part(i);
    if (p.home == nullptr) continue;
    p.home->loop.RunAndWait([&p, &ok] { ok = p.stopReceiving() && ok; });
  }
  for (bool quiet = false; ok && !quiet;) {
    quiet = true;
    for (size_t i = 0; i < parts() && quiet; ++i) {
      ProxyPart& p = part(i);
      if (p.home == nullptr) continue;
      p.home->loop.RunAndWait([&p, &quiet] { quiet = p.receivingStopped(); });
    }
    if (quiet) break;
    // Looked at only after a round that found a busy part, so a deadline already past still allows
    // one check, and parts that are quiet by then count as success.
    if (net::MonotonicNanos() >= deadline) ok = false;
    if (ok) std::this_thread::sleep_for(kQuietCheck);
  }
  if (!ok) resumeReceiving();
  return ok;
}

void Proxy::ResumeReceiving() {
  MutexLock lock(&lifecycleMu);
  resumeReceiving();
}

void Proxy::resumeReceiving() {
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart& p = part(i);
    if (p.home != nullptr) p.home->loop.RunAndWait([&p] { p.resumeReceiving(); });
  }
}

void Proxy::ExportListeners(uint32_t index, std::vector<upgrade::Record>* out) {
  MutexLock lock(&lifecycleMu);
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart& p = part(i);
    if (p.home == nullptr) continue;
    p.home->loop.RunAndWait([&p, index, i, out] {
      out->push_back(upgrade::ListenerState{index, static_cast<uint32_t>(i), p.listenerConn});
    });
  }
}

void Proxy::ExportSessions(uint32_t index, std::vector<upgrade::Record>* out) {
  MutexLock lock(&lifecycleMu);
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart& p = part(i);
    if (p.home == nullptr) continue;
    p.home->loop.RunAndWait(
        [&p, index, i, out] { p.exportSessions(index, static_cast<uint32_t>(i), out); });
  }
}

uint32_t Proxy::HeartbeatSeq() {
  MutexLock lock(&lifecycleMu);
  uint32_t seq = 0;
  if (first.home != nullptr) first.home->loop.RunAndWait([&] { seq = first.seqId; });
  return seq;
}

bool Proxy::Inherited() {
  MutexLock lock(&lifecycleMu);
  return inherited && !closed;
}

void Proxy::ImportSessions(const std::vector<upgrade::SessionState>& sessions,
                           uint32_t heartbeatSeq) {
  LoopTasks own;
  AddSessions(sessions, &heartbeatSeq, &own);
  FinishImport(&own);
  MutexLock lock(&lifecycleMu);
  std::vector<net::EventLoop*> loops;
  for (size_t i = 0; i < parts(); ++i) {
    net::EventLoop* loop = &part(i).home->loop;
    if (std::find(loops.begin(), loops.end(), loop) == loops.end()) loops.push_back(loop);
  }
  own.Post();
  // Parts may share a loop, so `loops` holds each once. The empty task is a barrier: it returns
  // after the tasks posted above, provided the loop runs them in order.
  for (net::EventLoop* loop : loops) loop->RunAndWait([] {});
}

// Takes over the descriptors in either case: when refused it closes them all, otherwise each goes
// to its part's task. With two parts, a session marked part 2 fits neither and is closed alone.
bool Proxy::AddSessions(const std::vector<upgrade::SessionState>& sessions,
                        const uint32_t* heartbeatSeq, LoopTasks* tasks) {
  MutexLock lock(&lifecycleMu);
  if (!inherited || closed) {
    for (const upgrade::SessionState& s : sessions) ::close(s.fd);
    return false;
  }
  std::vector<std::vector<upgrade::SessionState>> byPart(parts());
  for (const upgrade::SessionState& s : sessions) {
    if (s.part < parts()) {
      byPart[s.part].push_back(s);
    } else {
      ::close(s.fd);
    }
  }
  for (size_t i = 0; i < parts(); ++i) {
    // Part 0 gets a task even without sessions when there is a heartbeat number to set. The number
    // is copied into the task, which may outlive the caller's variable.
    if (byPart[i].empty() && (i != 0 || heartbeatSeq == nullptr)) continue;
    ProxyPart* p = &part(i);
    const bool seq = i == 0 && heartbeatSeq != nullptr;
    tasks->Add(&p->home->loop,
               [p, seq, value = seq ? *heartbeatSeq : 0, mine = std::move(byPart[i])] {
                 if (seq) p->seqId = value;
                 // Answers may come as soon as a session reads: they leave
                 // from the listening socket, which reads only at the end.
                 p->prepareAnswers();
                 for (const upgrade::SessionState& s : mine) p->importSession(s);
               });
  }
  return true;
}

bool Proxy::FinishImport(LoopTasks* tasks, const uint32_t* heartbeatSeq) {
  MutexLock lock(&lifecycleMu);
  if (!inherited || closed) return false;
  // Cleared when the tasks are added, not when they run: from here on AddSessions closes whatever
  // it is given, and a second FinishImport returns false.
  inherited = false;
  for (size_t i = 0; i < parts(); ++i) {
    ProxyPart* p = &part(i);
    const bool seq = i == 0 && heartbeatSeq != nullptr;
    // These have to run after the tasks of AddSessions, which rely on the listening socket not
    // being read yet.
    tasks->Add(&p->home->loop, [p, seq, value = seq ? *heartbeatSeq : 0] {
      if (seq) p->seqId = value;
      p->attach();
      p->sessionsChanged();
    });
  }
  return true;
}

}  // namespace zelvar::proxy
