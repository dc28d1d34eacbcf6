#!/usr/bin/env python3
"""DNS through four paths on loopback, measured with dnsperf in one run.

A DNS server (dnsmasq, cache off, answering a local name) is asked by dnsperf
  direct       dnsperf -> dnsmasq
  nginx        dnsperf -> nginx UDP stream proxy (one worker) -> dnsmasq
  zelvar       dnsperf -> zelvar (wraps) -> zelvar-peer --forward (unwraps) -> dnsmasq
  shadowsocks  dnsperf -> ss-tunnel -> ss-server (AEAD, AES-256-GCM) -> dnsmasq

Every path is started fresh on free loopback ports for each measured run; the
paths take turns, round after round, and the medians are kept. Each run is a
short unmeasured warm-up followed by the measured dnsperf run. The CPU time
(user + system, all threads) of each relay or tunnel process is read from
/proc right before and right after the measured run, and divided by the
queries answered. Latency percentiles come from dnsperf's per-query report.

Results: bench/results/dns.md (the table in bench/README.md) and dns.json (every run).
Standard library only. Every process this script starts is ended by its pid.
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import (KEYS, NGINX_BINARY, NGINX_CONF, NGINX_MODULE, RESULTS,  # noqa: E402
                       Proc, free_udp_port, log, raise_file_limit)

PATHS = ["direct", "nginx", "zelvar", "shadowsocks"]
LABELS = {
    "direct": "direct",
    "nginx": "nginx UDP proxy, one worker",
    "zelvar": "zelvar + zelvar-peer --forward, both ends",
    "shadowsocks": "ss-tunnel + ss-server (AES-256-GCM), both ends",
}
NAME = "bench.zelvar.test"
ADDRESS = "10.9.8.7"
SS_PASSWORD = "zelvar-bench"
SS_METHOD = "aes-256-gcm"


def tool(name):
    for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin", "/usr/bin"]:
        p = os.path.join(d, name)
        if d and os.access(p, os.X_OK):
            return p
    raise SystemExit("%s not found: run scripts/install-deps.sh --bench" % name)


def dns_query(name, qid):
    header = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return header + qname + struct.pack("!HH", 1, 1)


def wait_answering(port, timeout=15.0):
    """Waits until 127.0.0.1:port answers an A query for NAME."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            qid = random.randrange(65536)
            try:
                s.sendto(dns_query(NAME, qid), ("127.0.0.1", port))
                data, _ = s.recvfrom(4096)
                if len(data) >= 12 and struct.unpack("!H", data[:2])[0] == qid:
                    return True
            except (socket.timeout, ConnectionRefusedError):
                pass
        return False
    finally:
        s.close()


def cpu_ticks(pid):
    """User + system time of a process (all its threads), in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


class Path:
    """The processes of one path; `port` and `relays` (CPU measured) after start()."""

    def __init__(self, name, args):
        self.name, self.args = name, args
        self.procs, self.relays, self.port = [], [], None
        self.tmp = tempfile.mkdtemp(prefix="zelvar-dns-bench-%s-" % name)

    def _start(self, argv, name):
        p = Proc(argv, self.tmp, name)
        self.procs.append(p)
        return p

    def start(self):
        dns_port = self._dnsmasq()
        if self.name == "direct":
            self.port = dns_port
        elif self.name == "nginx":
            self.port = free_udp_port()
            conf = os.path.join(self.tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(module=NGINX_MODULE, tmp=self.tmp, port=self.port,
                                          upstream=dns_port, connections=1024))
            self.relays = [self._start([NGINX_BINARY, "-p", self.tmp + "/", "-c", conf, "-e",
                                        os.path.join(self.tmp, "error.log")], "nginx")]
        elif self.name == "zelvar":
            peer = self._start([os.path.join(self.args.bin, "zelvar-peer"), "--port", "0",
                                "--quiet", "--forward", "127.0.0.1:%d" % dns_port,
                                "--aesKey", KEYS["aesKey"], "--aesIV", KEYS["aesIV"],
                                "--crcKey", KEYS["crcKey"], "--crcMagic", KEYS["crcMagic"],
                                "--udprandkey", KEYS["udprandkey"]], "peer")
            peer_port = int(peer.wait_for_output("listening on ", 10).rsplit(":", 1)[1])
            self.port = free_udp_port()
            definition = dict(KEYS)
            definition.update({"bindPort": self.port, "clientTimeout": 60000,
                               "upstreamAddress": "127.0.0.1", "upstreamPort": peer_port,
                               "name": "dns", "resolveTTL": 0, "vexloHeartbeatInterval": 0})
            watch = os.path.join(self.tmp, "watch.env")
            with open(watch, "w") as f:
                f.write("roomId=bench\n")
            relay = self._start([os.path.join(self.args.bin, "zelvar"), "start", "-q",
                                 "-b", "127.0.0.1", "-w", watch,
                                 "-C", json.dumps({"proxyConfigs": [definition]})], "zelvar")
            self.relays = [relay, peer]
        elif self.name == "shadowsocks":
            ss_port = free_udp_port()
            server = self._start([tool("ss-server"), "-s", "127.0.0.1", "-p", str(ss_port),
                                  "-k", SS_PASSWORD, "-m", SS_METHOD, "-U"], "ss-server")
            self.port = free_udp_port()
            tunnel = self._start([tool("ss-tunnel"), "-s", "127.0.0.1", "-p", str(ss_port),
                                  "-b", "127.0.0.1", "-l", str(self.port), "-k", SS_PASSWORD,
                                  "-m", SS_METHOD, "-U", "-L", "127.0.0.1:%d" % dns_port],
                                 "ss-tunnel")
            self.relays = [tunnel, server]
        if not wait_answering(self.port):
            details = "; ".join("%s: %s %s" % (p.name, p.read_out()[-300:], p.read_err()[-300:])
                                for p in self.procs)
            raise RuntimeError("%s does not answer on port %d (%s)" %
                               (self.name, self.port, details))

    def _dnsmasq(self):
        port = free_dns_port()
        self._start([tool("dnsmasq"), "--keep-in-foreground", "--no-resolv", "--no-hosts",
                     "--conf-file=/dev/null", "--port=%d" % port, "--listen-address=127.0.0.1",
                     "--bind-interfaces", "--user=" + pwd_name(), "--pid-file=",
                     "--cache-size=0", "--host-record=%s,%s" % (NAME, ADDRESS)], "dnsmasq")
        if not wait_answering(port):
            raise RuntimeError("dnsmasq does not answer: %s" % self.procs[-1].read_err()[-300:])
        return port

    def stop(self):
        for p in reversed(self.procs):
            p.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def free_dns_port():
    """A port free for both UDP and TCP on 127.0.0.1 (dnsmasq binds both),
    below the usual ephemeral range, where the many client connections of a
    busy machine do not take it in the meantime."""
    for _ in range(1000):
        port = random.randrange(20000, 32000)
        socks = []
        try:
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                s = socket.socket(socket.AF_INET, kind)
                socks.append(s)
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            pass
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free port for dnsmasq")


def pwd_name():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


def dnsperf(args, port, seconds, verbose):
    argv = [tool("dnsperf"), "-s", "127.0.0.1", "-p", str(port), "-d", args.queries,
            "-c", str(args.clients), "-q", str(args.outstanding), "-l", str(seconds)]
    if verbose:
        argv.append("-v")
    r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    if r.returncode != 0:
        raise RuntimeError("dnsperf failed (%d): %s" % (r.returncode, r.stderr[-500:]))
    return r.stdout


def parse_dnsperf(out):
    res, lat = {}, []
    for line in out.splitlines():
        if line.startswith("> "):
            parts = line.split()
            if parts[1] != "T/O":  # answered: the last field is its latency
                lat.append(float(parts[-1]))
            continue
        line = line.strip()
        for key, label in [("sent", "Queries sent:"), ("completed", "Queries completed:"),
                           ("lost", "Queries lost:"), ("qps", "Queries per second:"),
                           ("avg_s", "Average Latency (s):")]:
            if line.startswith(label):
                res[key] = float(line[len(label):].split()[0])
    lat.sort()

    def pct(p):
        return lat[min(len(lat) - 1, int(p / 100.0 * len(lat)))] * 1e6 if lat else 0.0
    res.update({"p50_us": pct(50), "p99_us": pct(99), "p999_us": pct(99.9)})
    return res


def started_path(args, name, tries=3):
    """A started path; a port found free may be taken by the time a program
    binds it (other programs on the machine), so a failed start is retried
    on new ports."""
    for attempt in range(tries):
        path = Path(name, args)
        try:
            path.start()
            return path
        except RuntimeError as e:
            path.stop()
            if attempt + 1 == tries:
                raise
            log("  %s; starting again" % str(e).splitlines()[0])


def run_once(args, name):
    path = started_path(args, name)
    try:
        dnsperf(args, path.port, args.warmup, False)
        before = [cpu_ticks(p.pid) for p in path.relays]
        out = dnsperf(args, path.port, args.duration, True)
        after = [cpu_ticks(p.pid) for p in path.relays]
        res = parse_dnsperf(out)
        tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
        cpu = {p.name: (a - b) * tick_us for p, a, b in zip(path.relays, after, before)}
        res["path"] = name
        res["cpu_us"] = cpu
        res["cpu_us_per_query"] = (sum(cpu.values()) / res["completed"]
                                   if cpu and res.get("completed") else None)
        return res
    finally:
        path.stop()


def markdown(rows, args, load):
    out = ["| path | queries/s | avg latency | p50 / p99 / p99.9 | lost | "
           "CPU of the relay or tunnel per query |", "|---|---|---|---|---|---|"]
    for r in rows:
        cpu = "-" if r["cpu_us_per_query"] is None else "%.1f µs" % r["cpu_us_per_query"]
        if r["cpu_parts"]:
            cpu += " (" + ", ".join("%s %.1f" % kv for kv in r["cpu_parts"].items()) + ")"
        out.append("| %s | %s | %.2f ms | %.2f / %.2f / %.2f ms | %d | %s |" % (
            LABELS[r["path"]], format(int(round(r["qps"])), ","), r["avg_s"] * 1e3,
            r["p50_us"] / 1e3, r["p99_us"] / 1e3, r["p999_us"] / 1e3, r["lost"], cpu))
    out.append("")
    out.append("dnsperf -c %d -q %d -l %d (after a %d s warm-up), medians of %d rounds; "
               "load average before the run: %s" % (args.clients, args.outstanding,
                                                      args.duration, args.warmup, args.rounds,
                                                      load))
    return "\n".join(out) + "\n"


def median_rows(runs):
    rows = []
    for name in PATHS:
        mine = [r for r in runs if r["path"] == name]
        if not mine:
            continue
        row = {"path": name}
        for k in ["qps", "avg_s", "p50_us", "p99_us", "p999_us", "lost", "completed"]:
            row[k] = statistics.median(r[k] for r in mine)
        cpus = [r["cpu_us_per_query"] for r in mine if r["cpu_us_per_query"] is not None]
        row["cpu_us_per_query"] = statistics.median(cpus) if cpus else None
        row["cpu_parts"] = {p: statistics.median(r["cpu_us"][p] / r["completed"] for r in mine)
                            for p in mine[0]["cpu_us"]}
        rows.append(row)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build-bench/bin", help="folder of zelvar and zelvar-peer")
    ap.add_argument("--paths", default=",".join(PATHS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=8, help="measured seconds per run")
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--clients", type=int, default=16, help="dnsperf -c")
    ap.add_argument("--outstanding", type=int, default=100,
                    help="dnsperf -q: queries in flight, all clients together")
    ap.add_argument("--out", default=RESULTS)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    raise_file_limit()
    paths = args.paths.split(",")
    for p in paths:
        if p not in PATHS:
            raise SystemExit("unknown path %r" % p)
    work = tempfile.mkdtemp(prefix="zelvar-dns-bench-")
    args.queries = os.path.join(work, "queries.txt")
    with open(args.queries, "w") as f:
        f.write("%s A\n" % NAME)
    load = open("/proc/loadavg").read().split()[:3]
    load = " ".join(load)
    runs = []
    try:
        for rnd in range(args.rounds):
            for name in paths:
                log("round %d/%d: %s" % (rnd + 1, args.rounds, name))
                r = run_once(args, name)
                log("  %.0f q/s, avg %.2f ms, lost %d, CPU/query %s" % (
                    r["qps"], r["avg_s"] * 1e3, r["lost"],
                    "-" if r["cpu_us_per_query"] is None else "%.1f µs" % r["cpu_us_per_query"]))
                runs.append(r)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(args.out, exist_ok=True)
    table = markdown(median_rows(runs), args, load)
    with open(os.path.join(args.out, "dns.md"), "w") as f:
        f.write(table)
    with open(os.path.join(args.out, "dns.json"), "w") as f:
        json.dump({"load_before": load, "runs": runs}, f, indent=1)
    print(table)


if __name__ == "__main__":
    main()
