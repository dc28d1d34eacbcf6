#include "cmd/upgrade.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "cmd/definition_reloader.h"
#include "cmd/service_notify.h"
#include "json/proxy_instance_decoder.h"
#include "json/proxy_instance_writer.h"
#include "net/clock.h"
#include "proxy/loop_pool.h"
#include "proxy/loop_tasks.h"
#include "proxy/manager.h"
#include "upgrade/handover_channel.h"

namespace zelvar::cmd {
namespace {

// How long the new process waits for the old one to leave once it is ready.
constexpr int64_t kOldExitWaitNs = 2'000'000'000;

upgrade::Launch& Remembered() {
  static upgrade::Launch* launch = new upgrade::Launch();  // lives until exit
  return *launch;
}

// The old process's state, as the new one receives it: the first phase's
// records, then the second's.
struct Received {
  std::vector<upgrade::ProxyState> proxies;
  std::vector<upgrade::ListenerState> listeners;
  std::vector<upgrade::ApiListenerState> api;
  upgrade::DirectoryState directory;
  std::vector<upgrade::HeartbeatState> heartbeats;
  size_t sessions = 0;  // handed to the proxies as they came
  std::optional<upgrade::WatchState> watch;
};

void CloseAll(const Received& r) {
  for (const auto& l : r.listeners) ::close(l.fd);
  for (const auto& a : r.api) ::close(a.fd);
}

// The API's servers, in the order of ApiListenerState::server.
std::vector<http::Server*> ApiServers(api::API* api) {
  std::vector<http::Server*> out;
  if (api == nullptr) return out;
  out.push_back(&api->http);
  if (api->probes != nullptr) out.push_back(api->probes.get());
  return out;
}

// Takes one record of the first phase into `out`; false for a record that
// has no place there.
bool Take(upgrade::Record& r, Received* out) {
  if (auto* p = std::get_if<upgrade::ProxyState>(&r)) {
    out->proxies.push_back(std::move(*p));
  } else if (auto* l = std::get_if<upgrade::ListenerState>(&r)) {
    out->listeners.push_back(*l);
  } else if (auto* a = std::get_if<upgrade::ApiListenerState>(&r)) {
    out->api.push_back(*a);
  } else if (auto* d = std::get_if<upgrade::DirectoryState>(&r)) {
    out->directory.ports.insert(out->directory.ports.end(), d->ports.begin(), d->ports.end());
  } else {
    return false;
  }
  return true;
}

// Reads the first phase of the state up to its end, by `deadline`: it
// opens with the old process's Hello, and the counts must match.
Status ReceiveFirstPhase(upgrade::HandoverChannel& channel, int64_t deadline, Received* out) {
  bool greeted = false;
  for (;;) {
    std::vector<upgrade::Record> got;
    if (Status s = channel.ReceiveRecords(deadline, &got); !s.ok()) return s;
    for (size_t i = 0; i < got.size(); ++i) {
      upgrade::Record& r = got[i];
      if (std::holds_alternative<upgrade::Hello>(r) && !greeted) {
        greeted = true;
      } else if (auto* e = std::get_if<upgrade::StateEnd>(&r)) {
        const bool whole = greeted && e->phase == 1 && i + 1 == got.size() &&
                           e->proxies == out->proxies.size() &&
                           e->listeners == out->listeners.size() && e->sessions == 0;
        if (!whole) {
          upgrade::CloseDescriptors({got.begin() + static_cast<long>(i) + 1, got.end()});
          return Status::Error("the handover is incomplete");
        }
        return Status::Ok();
      } else if (!Take(r, out)) {
        upgrade::CloseDescriptors({got.begin() + static_cast<long>(i), got.end()});
        return Status::Error("an unexpected handover record");
      }
    }
  }
}

// The first phase: builds the proxies from what was received, each on the
// listening sockets handed over, none of them reading. `ports`: each
// proxy's bind port, by its position.
Status Build(const Received& r, std::vector<int64_t>* ports) {
  proxy::Manager& manager = proxy::GetManager();
  // Each proxy's sockets, by its position; those naming no proxy close.
  std::vector<std::vector<upgrade::ListenerState>> listeners(r.proxies.size());
  for (const auto& l : r.listeners) {
    if (l.proxy < listeners.size()) {
      listeners[l.proxy].push_back(l);
    } else {
      ::close(l.fd);
    }
  }
  for (size_t i = 0; i < r.proxies.size(); ++i) {
    std::vector<upgrade::ListenerState>& mine = listeners[i];
    proxy::ProxyInstance definition;
    if (Status s = json::DecodeProxyInstance(r.proxies[i].definition, &definition); !s.ok()) {
      for (size_t k = i; k < listeners.size(); ++k) {
        for (const auto& l : listeners[k]) ::close(l.fd);
      }
      return Status::Error("a proxy's definition: " + s.message());
    }
    std::sort(mine.begin(), mine.end(),
              [](const auto& a, const auto& b) { return a.part < b.part; });
    std::vector<int> fds;
    for (const auto& l : mine) fds.push_back(l.fd);
    mine.clear();
    const int64_t port = definition.BindPort;
    manager.Inherit(port, std::move(fds));
    ports->push_back(port);
    if (!manager.RegisterProxy(std::move(definition)) ||
        !manager.Listening(proxy::Manager::Key(port))) {
      for (size_t k = i + 1; k < listeners.size(); ++k) {
        for (const auto& l : listeners[k]) ::close(l.fd);
      }
      return Status::Error("cannot build the proxy on port " + std::to_string(port));
    }
  }
  return Status::Ok();
}

// The second phase, as it arrives: each message's sessions go to their
// proxies' loops at once, which read from them while the next message
// comes (their answers leave from the listening sockets); once the state
// is whole, the listening sockets read and the timers run. The loops are
// waited for once, at the end. `ports`: each proxy's bind port, by its
// position.
Status ImportSecondPhase(upgrade::HandoverChannel& channel, int64_t deadline,
                         const std::vector<int64_t>& ports, Received* out) {
  proxy::Manager& manager = proxy::GetManager();
  Status st = Status::Ok();
  std::vector<std::vector<upgrade::SessionState>> sessions(ports.size());
  // Each proxy's heartbeat sequence number once it came: it goes with the
  // sessions that follow it (before they read) and to FinishImport (a
  // proxy with nothing but its heartbeat takes one step, not two).
  std::vector<std::optional<uint32_t>> seqs(ports.size());
  std::vector<size_t> touched;  // the proxies with sessions in the message, in order
  for (bool ended = false; !ended && st.ok();) {
    std::vector<upgrade::Record> got;
    if (st = channel.ReceiveRecords(deadline, &got); !st.ok()) break;
    for (size_t i = 0; i < got.size() && st.ok(); ++i) {
      upgrade::Record& r = got[i];
      if (auto* h = std::get_if<upgrade::HeartbeatState>(&r)) {
        out->heartbeats.push_back(*h);
        if (h->proxy < ports.size()) seqs[h->proxy] = h->seq;
      } else if (auto* s = std::get_if<upgrade::SessionState>(&r)) {
        ++out->sessions;
        if (s->proxy < ports.size()) {
          if (sessions[s->proxy].empty()) touched.push_back(s->proxy);
          sessions[s->proxy].push_back(*s);
        } else {
          ::close(s->fd);
        }
      } else if (auto* w = std::get_if<upgrade::WatchState>(&r)) {
        out->watch = std::move(*w);
      } else if (auto* e = std::get_if<upgrade::StateEnd>(&r)) {
        ended = true;
        const bool whole = e->phase == 2 && i + 1 == got.size() &&
                           e->proxies == out->heartbeats.size() && e->listeners == 0 &&
                           e->sessions == out->sessions;
        if (!whole) {
          upgrade::CloseDescriptors({got.begin() + static_cast<long>(i) + 1, got.end()});
          st = Status::Error("the handover is incomplete");
        }
      } else {
        upgrade::CloseDescriptors({got.begin() + static_cast<long>(i), got.end()});
        st = Status::Error("an unexpected handover record");
      }
    }
    proxy::LoopTasks tasks;
    for (size_t p : touched) {
      const uint32_t* seq = seqs[p] ? &*seqs[p] : nullptr;
      if (!manager.AddSessions(ports[p], sessions[p], seq, &tasks) && st.ok()) {
        st = Status::Error("cannot build the proxy on port " + std::to_string(ports[p]));
      }
      sessions[p].clear();
    }
    touched.clear();
    if (st.ok() && ended) {
      // A loop that took no session most likely relays nothing: it gives
      // back the receive buffers it prepared (before any listening socket
      // on it reads), which it would otherwise hold from now on.
      proxy::LoopPool& pool = proxy::DefaultLoopPool();
      for (size_t i = 0; i < pool.size(); ++i) {
        net::EventLoop* loop = &pool.loop(i);
        tasks.Add(loop, [loop] { loop->ReleaseUnusedReceive(); });
      }
      for (size_t p = 0; p < ports.size(); ++p) {
        const uint32_t* seq = seqs[p] ? &*seqs[p] : nullptr;
        if (!manager.FinishImport(ports[p], seq, &tasks) && st.ok()) {
          st = Status::Error("cannot build the proxy on port " + std::to_string(ports[p]));
        }
      }
    }
    tasks.Post();
  }
  manager.AwaitLoops();
  return st;
}

// Waits for the successor's word that the first phase stands; a Refusal or
// anything else fails.
Status AwaitPrepared(upgrade::Successor& next, int64_t deadline) {
  for (;;) {
    std::vector<upgrade::Record> got;
    if (Status st = next.Receive(deadline, &got); !st.ok()) return st;
    upgrade::CloseDescriptors(got);
    if (got.empty()) continue;
    if (got.size() == 1 && std::holds_alternative<upgrade::Prepared>(got[0])) return Status::Ok();
    return Status::Error("an unexpected handover record");
  }
}

}  // namespace

std::vector<upgrade::Record> DirectoryRecords(
    const std::vector<std::pair<int64_t, proxy::DefinitionDigest>>& owned) {
  // 34 bytes a port: 2,000 of them take 68 KiB, about half a message.
  constexpr size_t kPortsPerRecord = 2000;
  std::vector<upgrade::Record> out;
  for (size_t at = 0; at < owned.size(); at += kPortsPerRecord) {
    upgrade::DirectoryState d;
    for (size_t i = at; i < owned.size() && i < at + kPortsPerRecord; ++i) {
      d.ports.push_back({static_cast<uint16_t>(owned[i].first), owned[i].second.bytes});
    }
    out.emplace_back(std::move(d));
  }
  return out;
}

void RememberLaunch(upgrade::Launch launch) { Remembered() = std::move(launch); }

bool StartedByUpgrade() {
  return std::getenv(upgrade::HandoverChannel::kEnvironmentName) != nullptr;
}

void RunUpgrade(const log::Logger& logger, const UpgradeSources& sources) {
  logger.Info("upgrade started", {log::Str("executable", Remembered().executable)});
  const int64_t deadline = net::MonotonicNanos() + kUpgradeBoundNs;
  upgrade::Successor next;
  proxy::Manager& manager = proxy::GetManager();
  bool held = false;
  Status st = next.Start(Remembered());
  if (st.ok()) st = next.AwaitHello(deadline);
  // The first phase, while the proxies serve. The API stops accepting;
  // what connects meanwhile waits in the listening socket's queue for the
  // new process. The table of proxies holds still from here on, so that
  // the sockets of the first phase are the whole of it.
  std::vector<http::Server*> servers = ApiServers(sources.api);
  std::vector<int> apiListeners(servers.size(), -1);
  for (size_t i = 0; st.ok() && i < servers.size(); ++i) apiListeners[i] = servers[i]->Quiesce();
  if (st.ok()) {
    held = manager.HoldChanges(deadline);
    if (!held) st = Status::Error("changes of the proxies did not end in time");
  }
  std::vector<proxy::Manager::HandedProxy> handed;
  if (st.ok()) {
    handed = manager.ExportListeners();
    std::vector<upgrade::Record> records{upgrade::Hello{static_cast<uint32_t>(getpid())}};
    upgrade::StateEnd end;
    end.phase = 1;
    for (proxy::Manager::HandedProxy& h : handed) {
      records.emplace_back(upgrade::ProxyState{json::ProxyInstanceJson(h.definition),
                                               static_cast<uint32_t>(h.sockets.size())});
      ++end.proxies;
      end.listeners += static_cast<uint32_t>(h.sockets.size());
      for (upgrade::Record& r : h.sockets) records.push_back(std::move(r));
    }
    for (size_t i = 0; i < apiListeners.size(); ++i) {
      if (apiListeners[i] >= 0) {
        records.emplace_back(upgrade::ApiListenerState{static_cast<uint8_t>(i), apiListeners[i]});
      }
    }
    if (sources.reloader != nullptr) {
      for (upgrade::Record& r : DirectoryRecords(sources.reloader->Owned())) {
        records.push_back(std::move(r));
      }
    }
    records.emplace_back(end);
    st = next.channel().SendRecords(records, deadline);
  }
  if (st.ok()) st = AwaitPrepared(next, deadline);
  // The second phase: the gap a client sees runs from this stop to the
  // new process's import. Each part's sessions go as soon as that part has
  // stopped; the new process takes them while the rest follows.
  int64_t stopAt = 0;
  bool stopping = false;
  std::vector<proxy::Manager::HandedProxy> now;
  upgrade::StateEnd end;
  end.phase = 2;
  std::vector<char> beat(handed.size(), 0);  // a proxy's heartbeat went
  if (st.ok()) {
    stopAt = net::MonotonicNanos();
    stopping = true;
    Status sent = Status::Ok();
    const auto send = [&](std::vector<upgrade::Record>& records) {
      for (const upgrade::Record& r : records) {
        if (const auto* h = std::get_if<upgrade::HeartbeatState>(&r)) {
          ++end.proxies;
          if (h->proxy < beat.size()) beat[h->proxy] = 1;
        } else if (std::holds_alternative<upgrade::SessionState>(r)) {
          ++end.sessions;
        }
      }
      sent = next.channel().SendRecords(records, deadline);
      return sent.ok();
    };
    if (!manager.StopReceiving(deadline, &now, send)) {
      st = sent.ok() ? Status::Error("the event loops did not stop in time") : sent;
    }
  }
  if (st.ok()) {
    bool same = now.size() == handed.size();
    for (size_t i = 0; same && i < now.size(); ++i) {
      same = now[i].registration == handed[i].registration;
    }
    if (!same) st = Status::Error("the proxies changed during the upgrade");
    std::vector<upgrade::Record> records;
    // One heartbeat record for every proxy: those whose parts exported none
    // (no part on a loop) go on from 0, as a new proxy would.
    for (size_t i = 0; st.ok() && i < beat.size(); ++i) {
      if (beat[i] != 0) continue;
      records.emplace_back(upgrade::HeartbeatState{static_cast<uint32_t>(i), 0});
      ++end.proxies;
    }
    if (std::optional<proxy::WatchFileState> w = manager.WatchState()) {
      records.emplace_back(upgrade::WatchState{
          w->roomId, w->counting,
          std::chrono::duration_cast<std::chrono::nanoseconds>(w->lastActivity.time_since_epoch())
              .count()});
    }
    records.emplace_back(end);
    if (st.ok()) st = next.channel().SendRecords(records, deadline);
  }
  while (st.ok()) {
    std::vector<upgrade::Record> got;
    st = next.Receive(deadline, &got);
    const bool ready =
        st.ok() && std::any_of(got.begin(), got.end(), [](const upgrade::Record& r) {
          return std::holds_alternative<upgrade::Ready>(r);
        });
    upgrade::CloseDescriptors(got);
    if (ready) {
      // The new process serves every socket now, and is the service's main
      // process from here on.
      ServiceNotifier::FromEnvironment()->Send("MAINPID=" + std::to_string(next.pid()));
      next.Release();
      logger.Last(log::Level::kInfo, "upgrade handed over",
                  {log::Int("pid", getpid()),
                   log::Int("stoppedUs", (net::MonotonicNanos() - stopAt) / 1000)});
      proxy::EndKernelRequestsBeforeExit();
      std::_Exit(0);
    }
  }
  // The new process may hold sockets sent to it; it ends before this one
  // reads them again.
  next.End();
  if (stopping) manager.ResumeReceiving();
  if (held) manager.ReleaseChanges();
  // A quiesced server takes no connection any more: it starts again on
  // its own listening socket.
  for (size_t i = 0; i < servers.size(); ++i) {
    if (apiListeners[i] < 0) continue;
    servers[i]->Stop();
    servers[i]->Inherit(apiListeners[i]);
    (void)servers[i]->Start(sources.api->BindAddress,
                            i == 0 ? sources.api->BindPort : sources.api->credentials.probePort);
  }
  logger.Error("upgrade failed", {log::Err(st.message())});
}

Status TakeOver(const log::Logger& logger, DefinitionReloader* reloader, TakenOver* out) {
  const int64_t deadline = net::MonotonicNanos() + kUpgradeBoundNs;
  upgrade::HandoverChannel channel;
  Status st = upgrade::HandoverChannel::Inherited(
      std::getenv(upgrade::HandoverChannel::kEnvironmentName), &channel);
  // A later upgrade of this process makes a channel of its own.
  unsetenv(upgrade::HandoverChannel::kEnvironmentName);
  if (!st.ok()) return st;
  st = channel.SendRecords({upgrade::Hello{static_cast<uint32_t>(getpid())}}, deadline);
  // The first phase: every proxy is built on its listening sockets while
  // the old process still serves them, and reads nothing yet.
  Received state;
  if (st.ok()) st = ReceiveFirstPhase(channel, deadline, &state);
  if (!st.ok()) {
    CloseAll(state);
    return st;
  }
  std::vector<int64_t> ports;
  st = Build(state, &ports);
  // The loops have set up what receiving needs before the old one pauses.
  if (st.ok()) proxy::GetManager().AwaitLoops();
  if (st.ok()) st = channel.SendRecords({upgrade::Prepared{}}, deadline);
  // The second phase: the old process has stopped; the sessions come, and
  // the proxies serve once they have them.
  if (st.ok()) st = ImportSecondPhase(channel, deadline, ports, &state);
  if (st.ok() && reloader != nullptr) {
    for (const upgrade::DirectoryPort& p : state.directory.ports) {
      proxy::DefinitionDigest digest;
      digest.bytes = p.digest;
      reloader->Adopt(p.port, digest);
    }
  }
  if (st.ok()) st = channel.SendRecords({upgrade::Ready{}}, deadline);
  if (!st.ok()) {
    for (const auto& a : state.api) ::close(a.fd);
    (void)channel.SendRecords({upgrade::Refusal{st.message()}}, deadline);
    return st;
  }
  for (const upgrade::ApiListenerState& a : state.api) {
    int& slot = a.server == 0 ? out->api : out->probes;
    if (a.server > 1 || slot >= 0) {
      ::close(a.fd);
    } else {
      slot = a.fd;
    }
  }
  if (state.watch) {
    proxy::WatchFileState w;
    w.roomId = state.watch->roomId;
    w.counting = state.watch->counting;
    w.lastActivity = std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(std::chrono::nanoseconds(state.watch->lastActivity)));
    out->watch = std::move(w);
  }
  // The old process names this one the service's main process, then
  // exits: its end of the channel closes. Only then does this process
  // speak to the service manager, which takes a word from the main
  // process alone.
  upgrade::Message last;
  (void)channel.Receive(net::MonotonicNanos() + kOldExitWaitNs, &last);
  for (int fd : last.fds) ::close(fd);
  ServiceNotifier::FromEnvironment()->Send("MAINPID=" + std::to_string(getpid()));
  logger.Info("upgrade finished", {log::Int("pid", getpid()),
                                   log::Int("proxies", static_cast<int64_t>(state.proxies.size())),
                                   log::Int("sessions", static_cast<int64_t>(state.sessions))});
  return Status::Ok();
}

}  // namespace zelvar::cmd
