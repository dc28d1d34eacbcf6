#!/usr/bin/env python3
"""Floods against one proxy, on loopback: who still gets in.

  spoofed   N sources from 127.10.0.0 upwards send one datagram each and
            never again (as spoofed sources would), paced over --seconds,
            against one proxy with clientTimeout 30 s, at one or more
            descriptor limits of the relay (--limits). Meanwhile established
            players keep a steady exchange going, and newcomers arrive at
            even intervals; more newcomers come right after the flood.
            Measured: newcomers served during and right after, the players'
            loss, relay CPU per flood datagram (beyond the players' own
            load), peak RSS, descriptors held, and the relay's counters.
  confirmed one address (127.40.0.1) opens sessions from many ports that
            all answer (so every one is confirmed), at a low descriptor
            limit, against a proxy without and then with
            maxClientsPerSource; newcomers from other addresses must be
            served with it.

Every source is a 127.0.0.0/8 address: nothing leaves the host. Every
process this script starts is ended by its pid. Standard library only;
run as root to raise the relay's descriptor limit above the current one.

  python3 bench/flood_bench.py --bin build-release/bin
"""

import argparse
import http.client
import json
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402

from run_bench import KEYS, PEER_ARGS, Proc, log  # noqa: E402


def proc_cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def readable(socks, timeout):
    """The sockets of `socks` that are readable within `timeout` s (poll: any descriptor)."""
    poller = select.poll()
    by_fd = {}
    for sock in socks:
        poller.register(sock, select.POLLIN)
        by_fd[sock.fileno()] = sock
    return [by_fd[fd] for fd, _ in poller.poll(max(0.0, timeout) * 1000)]


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def limited(nofile):
    """A preexec function that sets the child's descriptor limit."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    return apply


def source_address(base, i):
    """The i-th address from `base` (a dotted quad) upwards, skipping .0 and .255."""
    b = struct.unpack("!I", socket.inet_aton(base))[0]
    hi, lo = divmod(i, 254)
    return socket.inet_ntoa(struct.pack("!I", b + hi * 256 + lo + 1))


def metrics(api_port):
    conn = http.client.HTTPConnection("127.0.0.1", api_port, timeout=5)
    conn.request("GET", "/metrics")
    body = conn.getresponse().read().decode()
    conn.close()
    out = {}
    for line in body.splitlines():
        if line.startswith("zelvar_proxy_") and "{" in line:
            name = line.split("{", 1)[0][len("zelvar_proxy_"):]
            out[name] = out.get(name, 0) + float(line.rsplit(" ", 1)[1])
    return out


class Relay:
    """zelvar-peer (echo upstream) and zelvar with one proxy and its API."""

    def __init__(self, args, tmp, nofile, extra=None):
        self.peer = Proc([os.path.join(args.bin, "zelvar-peer")] + PEER_ARGS, tmp, "peer")
        line = self.peer.wait_for_output("listening on ", 10)
        peer_port = int(line.rsplit(":", 1)[1])
        self.port = run_bench.free_udp_port()
        self.api_port = run_bench.free_udp_port()
        definition = dict(KEYS)
        definition.update({"bindPort": self.port, "clientTimeout": 30000,
                           "upstreamAddress": "127.0.0.1", "upstreamPort": peer_port,
                           "name": "flood", "resolveTTL": 0, "vexloHeartbeatInterval": 0})
        definition.update(extra or {})
        confdir = os.path.join(tmp, "config")
        os.makedirs(confdir, exist_ok=True)
        with open(os.path.join(confdir, "flood.json"), "w") as f:
            json.dump({"proxyConfigs": [definition]}, f)
        watch = os.path.join(tmp, "watch.env")
        with open(watch, "w") as f:
            f.write("roomId=flood\n")
        argv = [os.path.join(args.bin, "zelvar"), "start", "-c", confdir, "-w", watch,
                "-b", "127.0.0.1", "-a", "-p", str(self.api_port)]
        self.out = open(os.path.join(tmp, "zelvar.out"), "wb")
        self.p = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, cwd=tmp, preexec_fn=limited(nofile))
        self.pid = self.p.pid
        if not run_bench.wait_relayed(self.port):
            self.stop()
            raise RuntimeError("the relay does not answer")

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=5)
        self.out.close()
        self.peer.stop()


class Players:
    """Established clients, each sending a numbered datagram every `period` s."""

    def __init__(self, count, port, period=0.05):
        self.port = port
        self.period = period
        self.socks = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            self.socks.append(s)
        self.sent = 0
        self.answered = 0
        self.seq = 0

    def confirm(self):
        for s in self.socks:
            for word in (b"join", b"ready"):
                if not round_trip(s, word, self.port, blocking_socket=False):
                    raise RuntimeError("a player is not relayed")

    def tick(self, until):
        """Sends one round, then reads answers until `until` (monotonic)."""
        for s in self.socks:
            s.sendto(struct.pack("!Q", self.seq), ("127.0.0.1", self.port))
            self.seq += 1
            self.sent += 1
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            ready = readable(self.socks, left)
            for s in ready:
                while True:
                    try:
                        s.recv(64)
                        self.answered += 1
                    except BlockingIOError:
                        break

    def drain(self, seconds=1.0):
        self.tick_only_read(time.monotonic() + seconds)

    def tick_only_read(self, until):
        while time.monotonic() < until:
            ready = readable(self.socks, until - time.monotonic())
            for s in ready:
                try:
                    s.recv(64)
                    self.answered += 1
                except BlockingIOError:
                    pass


def round_trip(sock, payload, port, tries=3, wait=1.0, blocking_socket=True):
    for _ in range(tries):
        sock.sendto(payload, ("127.0.0.1", port))
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            ready = readable([sock], deadline - time.monotonic())
            if not ready:
                break
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            if data == payload:
                return True
    return False


def newcomer(port, index, base="127.30.0.0"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source_address(base, index), 0))
    try:
        return round_trip(s, b"newcomer %d" % index, port)
    finally:
        s.close()


def flood_child(argv):
    """Sends one datagram from each of `count` sources, paced over `seconds`."""
    port, count, seconds, base = int(argv[0]), int(argv[1]), float(argv[2]), argv[3]
    start = time.monotonic()
    payload = b"x" * 32
    for i in range(count):
        due = start + seconds * i / count
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((source_address(base, i), 0))
            s.sendto(payload, ("127.0.0.1", port))
        finally:
            s.close()
    print("%.2f" % (time.monotonic() - start), flush=True)


def run_spoofed(args, nofile):
    tmp = tempfile.mkdtemp(prefix="zelvar-flood-")
    relay = Relay(args, tmp, nofile)
    try:
        players = Players(args.players, relay.port)
        players.confirm()
        # The players' load alone, as the baseline of the relay's CPU.
        base_start = time.monotonic()
        cpu0 = proc_cpu_s(relay.pid)
        while time.monotonic() - base_start < 3.0:
            players.tick(time.monotonic() + players.period)
        base_rate = (proc_cpu_s(relay.pid) - cpu0) / (time.monotonic() - base_start)
        players.sent = players.answered = 0

        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood-child",
                                  str(relay.port), str(args.sources), str(args.seconds),
                                  "127.10.0.0"], stdout=subprocess.PIPE)
        t0 = time.monotonic()
        cpu_start = proc_cpu_s(relay.pid)
        served_during = 0
        next_newcomer = t0 + args.seconds / (args.newcomers + 1)
        index = 0
        max_fds = 0
        while child.poll() is None:
            now = time.monotonic()
            if now >= next_newcomer and index < args.newcomers:
                served_during += newcomer(relay.port, index)
                index += 1
                next_newcomer += args.seconds / (args.newcomers + 1)
                max_fds = max(max_fds, open_fds(relay.pid))
            players.tick(time.monotonic() + players.period)
        flood_s = float(child.stdout.read().decode().strip() or "nan")
        t1 = time.monotonic()
        cpu_flood = proc_cpu_s(relay.pid) - cpu_start - base_rate * (t1 - t0)
        while index < args.newcomers:  # the sender finished early
            served_during += newcomer(relay.port, index)
            index += 1
        max_fds = max(max_fds, open_fds(relay.pid))
        served_after = sum(newcomer(relay.port, 1000 + i) for i in range(args.newcomers))
        for _ in range(10):
            players.tick(time.monotonic() + players.period)
        players.drain()
        m = metrics(relay.api_port)
        with open(os.path.join(tmp, "metrics.json"), "w") as f:
            json.dump(m, f)
        return {
            "scenario": "spoofed",
            "nofile": nofile,
            "sources": args.sources,
            "flood_s": flood_s,
            "newcomers_served_during": "%d/%d" % (served_during, args.newcomers),
            "newcomers_served_after": "%d/%d" % (served_after, args.newcomers),
            "players": args.players,
            "player_datagrams": players.sent,
            "player_loss_pct": 100.0 * (players.sent - players.answered) / max(1, players.sent),
            "cpu_us_per_flood_datagram": 1e6 * cpu_flood / args.sources,
            "rss_peak_mib": proc_status_kib(relay.pid, "VmHWM") / 1024.0,
            "rss_end_mib": proc_status_kib(relay.pid, "VmRSS") / 1024.0,
            "fds_peak_seen": max_fds,
            "sessions_evicted": int(m.get("sessions_evicted_total", 0)),
            "refused_no_descriptor": int(m.get("sessions_refused_no_descriptor_total", 0)),
            "sessions_unconfirmed_end": int(m.get("sessions_unconfirmed", 0)),
            "sessions_confirmed_end": int(m.get("sessions_confirmed", 0)),
        }
    finally:
        relay.stop()


def run_confirmed(args, per_source):
    """Many ports of one address that all answer, with or without maxClientsPerSource."""
    tmp = tempfile.mkdtemp(prefix="zelvar-flood-")
    nofile = args.confirmed_nofile
    relay = Relay(args, tmp, nofile, {"maxClientsPerSource": per_source} if per_source else None)
    socks = []
    try:
        t0 = time.monotonic()
        for _ in range(args.attacker_ports):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.40.0.1", 0))
            s.setblocking(False)
            socks.append(s)

        def exchange(group, word, wait):
            """Sends `word` from every socket of `group`; those answered within `wait`."""
            for s in group:
                s.sendto(word, ("127.0.0.1", relay.port))
            answered = set()
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline and len(answered) < len(group):
                ready = readable([s for s in group if s not in answered], 0.05)
                for s in ready:
                    try:
                        if s.recv(64) == word:
                            answered.add(s)
                    except BlockingIOError:
                        pass
            return [s for s in group if s in answered]

        # Answer and send again: every session the attacker holds is confirmed.
        confirmed = 0
        for i in range(0, len(socks), 50):  # fifty ports at a time
            first = exchange(socks[i:i + 50], b"a", 1.0)
            confirmed += len(exchange(first, b"b", 1.0))
        attack_s = time.monotonic() - t0
        served = sum(newcomer(relay.port, i, base="127.41.0.0") for i in range(args.newcomers))
        m = metrics(relay.api_port)
        return {
            "scenario": "confirmed",
            "nofile": nofile,
            "attacker_ports": args.attacker_ports,
            "max_clients_per_source": per_source,
            "attack_s": attack_s,
            "attacker_sessions_confirmed": confirmed,
            "newcomers_served": "%d/%d" % (served, args.newcomers),
            "refused_per_source": int(m.get("sessions_refused_per_source_total", 0)),
            "refused_no_descriptor": int(m.get("sessions_refused_no_descriptor_total", 0)),
            "rss_peak_mib": proc_status_kib(relay.pid, "VmHWM") / 1024.0,
        }
    finally:
        for s in socks:
            s.close()
        relay.stop()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--flood-child":
        flood_child(sys.argv[2:])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(run_bench.ROOT, "build-release", "bin"))
    ap.add_argument("--sources", type=int, default=40000)
    ap.add_argument("--seconds", type=float, default=16.0, help="pace of the flood")
    ap.add_argument("--limits", default="20000,40000",
                    help="relay descriptor limits, comma-separated")
    ap.add_argument("--players", type=int, default=16)
    ap.add_argument("--newcomers", type=int, default=10)
    ap.add_argument("--attacker-ports", type=int, default=2000)
    ap.add_argument("--per-source", type=int, default=8)
    ap.add_argument("--confirmed-nofile", type=int, default=1024)
    ap.add_argument("--scenarios", default="spoofed,confirmed")
    ap.add_argument("--out", default=os.path.join(run_bench.RESULTS, "flood.jsonl"))
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    run_bench.raise_file_limit()
    rows = []
    scenarios = args.scenarios.split(",")
    if "spoofed" in scenarios:
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        for nofile in (int(x) for x in args.limits.split(",")):
            if hard != resource.RLIM_INFINITY and nofile > hard:
                log("skipped: descriptor limit %d is above this process's hard limit %d "
                    "(raising it needs CAP_SYS_RESOURCE)" % (nofile, hard))
                rows.append({"scenario": "spoofed", "nofile": nofile, "skipped": "hard limit %d"
                             % hard})
                continue
            log("spoofed flood, relay descriptor limit %d" % nofile)
            rows.append(run_spoofed(args, nofile))
            log(json.dumps(rows[-1]))
    if "confirmed" in scenarios:
        for per_source in (0, args.per_source):
            log("confirmed flood from one address, maxClientsPerSource %d" % per_source)
            rows.append(run_confirmed(args, per_source))
            log(json.dumps(rows[-1]))
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "a") as f:
        for row in rows:
            f.write(json.dumps(row) + "\n")
    print(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
