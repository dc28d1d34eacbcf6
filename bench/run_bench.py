#!/usr/bin/env python3
"""Runs the relay benchmark on loopback and writes its results.

Scenarios, each started fresh for every measured run on free loopback ports:
  zelvar     the load generator -> zelvar -> zelvar-peer (wrapped upstream)
  zelvar-qd  the same with maxQueueDelay set (--max-queue-delay)
  zelvar-rate  the same with clientRate far above any client's rate: every
             datagram pays its token-bucket update, none is dropped
  nginx      the load generator -> nginx UDP stream proxy -> zelvar-echo
  ceiling    the load generator -> zelvar-echo (what this machine can do)

Commands:
  matrix   closed loop: payload size x clients x window (the default)
  tick     open loop, as game clients send: clients x a fixed rate each
           (--tick-clients, --tick-rate, --tick-size); latency percentiles,
           loss, and how far the generator fell behind its schedule

Two placements:
  two CPUs (the default)  the relay on one CPU, the load generator and the
           upstream on another, whatever the machine has: per-core figures
           that compare from machine to machine
  --cpus 1,2,4,8  as a user runs the relay: for each N, the relay on N CPUs
           with its default loop count (one per CPU) and the proxy's `loops`
           set to N, nginx with N workers (reuseport); the load generator and
           the upstream on CPUs of their own, a thread per CPU, the same for
           every N; each client sends from a loopback address of its own
           (127.1.0.1 on). Each process's CPU is reported, so a saturated
           generator or upstream shows as such.

For every row of the matrix (payload size x clients x window) each scenario
runs several times, interleaved, and the medians are kept. The relay's CPU
time per round trip is read from /proc by the load generator over exactly
the measured window. Results: a CSV, a Markdown table with the zelvar/nginx
ratios, the raw runs as JSON lines and a PNG plot.

Standard library only. Every process this script starts is ended by its pid.
"""

import argparse
import csv
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "bench", "results")

# Key material shared by zelvar and its peer for the benchmark definition:
# AES-128 key and IV, a CRC key, the framing magic and the heartbeat key.
KEYS = {
    "aesKey": "MDEyMzQ1Njc4OWFiY2RlZg==",
    "aesIV": "ZmVkY2JhOTg3NjU0MzIxMA==",
    "crcKey": "Y3JjLWtleQ==",
    "crcMagic": "EjRWeA==",
    "udprandkey": "dWRwLXJhbmQta2V5",
}

NGINX_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
NGINX_BINARY = "/usr/sbin/nginx"

CSV_FIELDS = [
    "scenario", "cpus", "size", "clients", "window", "runs",
    "rtt_per_s", "p50_us", "p99_us", "p999_us", "lost", "sent", "loss_pct",
    "relay_cpu_us_per_rt", "relay_cpu_util", "upstream_cpu_us_per_rt",
    "relay_rss_kib", "relay_hwm_kib", "relay_threads", "clients_answered",
    "rps_vs_nginx", "cpu_vs_nginx", "p99_vs_nginx", "lost_vs_nginx", "meets_targets",
    "generator_cpu_util", "generator_thread_util_max", "upstream_cpu_util", "rps_vs_one_cpu",
]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Proc:
    """A started program, ended by its own pid."""

    def __init__(self, argv, tmp, name, cpus=None, env=None):
        self.name = name
        self.out_path = os.path.join(tmp, name + ".out")
        self.err_path = os.path.join(tmp, name + ".err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.p = subprocess.Popen(argv, stdout=self.out, stderr=self.err,
                                  stdin=subprocess.DEVNULL, cwd=tmp, env=env,
                                  preexec_fn=pin_to(cpus))
        self.pid = self.p.pid

    def running(self):
        return self.p.poll() is None

    def read_out(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    def read_err(self):
        with open(self.err_path, "r", errors="replace") as f:
            return f.read()

    def wait_for_output(self, needle, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.read_out()
            for line in text.splitlines():
                if needle in line:
                    return line
            if not self.running():
                break
            time.sleep(0.02)
        raise RuntimeError("%s did not print %r: %s %s" %
                           (self.name, needle, self.read_out()[-400:], self.read_err()[-400:]))

    def stop(self):
        if self.running():
            try:
                os.kill(self.pid, signal.SIGTERM)
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.p.wait(timeout=5)
            except ProcessLookupError:
                pass
        self.out.close()
        self.err.close()


def pin_to(cpus):
    """A preexec function that keeps a child (and its threads) on `cpus`."""
    if not cpus:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def split_cpus(pin):
    """The relay's CPUs and those of everything else (load generator, upstream).

    Where a process wakes another decides a loopback round trip on a virtual
    machine: a wake-up on an idle sibling CPU costs tens of microseconds, one
    on the same CPU a few. Left to the scheduler, the placement changes from
    run to run and so does every one-client figure. Pinned, the relay has a
    CPU of its own, like a relay in service, and every scenario gets the same
    placement. On a machine with more CPUs the same two are used (the first
    two the script may run on): given half of them, the relay would run a
    loop per CPU where nginx runs one worker, and the load generator and the
    upstream would no longer share one CPU, so no figure would compare with
    those taken on two."""
    cpus = sorted(os.sched_getaffinity(0))
    if not pin or len(cpus) < 2:
        return None, None
    return {cpus[1]}, {cpus[0]}


class Layout:
    """Where the processes of a run go: the relay's CPUs, the load
    generator's and the upstream's (None: left to the scheduler), and, in
    the N-CPU mode, N, the relay's loops and nginx's workers."""

    def __init__(self, relay, generator, upstream, cpus=None):
        self.relay, self.generator, self.upstream, self.cpus = relay, generator, upstream, cpus

    @property
    def generator_threads(self):
        return len(self.generator) if self.cpus and self.generator else 1

    @property
    def upstream_threads(self):
        return len(self.upstream) if self.cpus and self.upstream else 1

    def describe(self):
        if self.relay is None:
            return "CPU placement left to the scheduler"
        text = lambda cpus: ",".join(map(str, sorted(cpus)))
        if self.cpus is None:
            return "relay pinned to CPU %s, load generator and upstream to CPU %s" % (
                text(self.relay), text(self.generator))
        return ("relay on %d CPUs (%s), load generator on CPUs %s (%d threads), upstream on "
                "CPUs %s (%d threads)" % (self.cpus, text(self.relay), text(self.generator),
                                          self.generator_threads, text(self.upstream),
                                          self.upstream_threads))


def two_cpu_layout(pin):
    relay, other = split_cpus(pin)
    return Layout(relay, other, other)


def scaling_layouts(counts, generator_cpus=0):
    """The N-CPU layouts for the relay CPU counts asked for, and a note when
    the machine has too few CPUs for some of them. The load generator and the
    upstream keep the CPUs that the largest relay leaves, split between them
    (`generator_cpus` of them for the generator, 0: half, rounded up), so that
    every N gets the same load side."""
    cpus = sorted(os.sched_getaffinity(0))
    most = len(cpus) - 2  # at least one CPU each for the generator and the upstream
    if most < 1:
        sys.exit("the N-CPU mode needs at least 3 CPUs; this machine has %d" % len(cpus))
    wanted = sorted(set(counts))
    counts = [n for n in wanted if n <= most]
    note = ""
    if len(counts) < len(wanted):
        counts = sorted(set(counts + [most]))
        note = ("This machine has %d CPUs: the relay runs on %s CPUs (the most that leaves two "
                "for the load generator and the upstream) instead of %s." % (
                    len(cpus), ", ".join(map(str, counts)), ", ".join(map(str, wanted))))
    largest = max(counts)
    rest = cpus[largest:]
    half = (len(rest) + 1) // 2
    if generator_cpus > 0:
        half = min(generator_cpus, len(rest) - 1)
    generator, upstream = set(rest[:half]), set(rest[half:])
    return [Layout(set(cpus[:n]), generator, upstream, n) for n in counts], note


def children(pid):
    """The pids of the live processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_port_block(count, start=20000):
    """The first of `count` consecutive loopback UDP ports that are free now."""
    lo = start
    while lo + count < 65000:
        held = []
        try:
            for p in range(lo, lo + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind(("127.0.0.1", p))
            return lo
        except OSError:
            lo += count
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free block of %d ports" % count)


def wait_relayed(port, timeout=15.0):
    """Waits until a datagram sent to 127.0.0.1:port comes back unchanged."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.1)
    probe = b"zelvar-bench-probe-" + os.urandom(16).hex().encode()
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            try:
                s.sendto(probe, ("127.0.0.1", port))
                data, _ = s.recvfrom(4096)
                if data == probe:
                    return True
            except (socket.timeout, ConnectionRefusedError):
                pass
        return False
    finally:
        s.close()


class Scenario:
    """Starts the processes of one scenario; `target`, `relay` and `upstream` after start()."""

    def __init__(self, name, args, layout):
        self.name = name
        self.args = args
        self.layout = layout
        self.procs = []
        self.tmp = None
        self.target_port = None
        self.ports = 1
        self.relay = None
        self.relay_pids = []  # the relay's processes (nginx with workers: its master and workers)
        self.upstream = None

    def _start(self, argv, name, relay=False):
        # ZELVAR_IO chooses the relay's backend only: the upstream (zelvar-peer)
        # keeps its own default, so that a comparison of backends changes one
        # program.
        env = None
        if not relay and "ZELVAR_IO" in os.environ:
            env = {k: v for k, v in os.environ.items() if k != "ZELVAR_IO"}
        p = Proc(argv, self.tmp, name, self.layout.relay if relay else self.layout.upstream, env)
        self.procs.append(p)
        return p

    def _echo(self, relay=False):
        threads = (self.layout.cpus if relay else self.layout.upstream_threads) or 1
        echo = self._start([os.path.join(self.args.bin, "zelvar-echo"), "--listen",
                            "127.0.0.1:0", "--lifetime", "900", "--threads", str(threads),
                            "--buffer", str(PEER_BUFFER)], "echo", relay)
        line = echo.wait_for_output("listening ", 10)
        return echo, int(line.rsplit(":", 1)[1])

    def start(self, clients, rooms=1):
        """Starts the scenario; with rooms > 1 the relay serves that many
        consecutive ports from `target_port` on (the raw echo serves one)."""
        self.tmp = tempfile.mkdtemp(prefix="zelvar-bench-%s-" % self.name)
        self.ports = 1
        if self.name == "ceiling" and self.layout.cpus:
            # The load side alone: the generator straight to the raw echo on
            # the upstream's CPUs, what any relay between them can reach.
            echo, port = self._echo()
            self.target_port, self.relay, self.upstream = port, echo, echo
        elif self.name == "ceiling":
            echo, port = self._echo(relay=True)
            self.target_port, self.relay = port, echo
        elif self.name == "nginx":
            echo, echo_port = self._echo()
            port = free_udp_port() if rooms == 1 else free_port_block(rooms)
            conf = os.path.join(self.tmp, "nginx.conf")
            servers = "\n".join(NGINX_SERVER.format(port=p, upstream=echo_port)
                                for p in range(port, port + rooms))
            with open(conf, "w") as f:
                # Each session holds two connections (client side and upstream
                # side); nginx allocates them all up front, so size them to the run.
                # The two-CPU mode: one process, one worker. The N-CPU mode:
                # a master and N workers, each with its own reuseport socket.
                workers = self.layout.cpus or 1
                f.write(NGINX_CONF.format(module=NGINX_MODULE, tmp=self.tmp, servers=servers,
                                          connections=max(1024, 2 * clients + rooms + 256),
                                          master="on" if self.layout.cpus else "off",
                                          workers=workers))
            self.ports = rooms
            nginx = self._start([NGINX_BINARY, "-p", self.tmp + "/", "-c", conf,
                                 "-e", os.path.join(self.tmp, "error.log")], "nginx", True)
            self.target_port, self.relay, self.upstream = port, nginx, echo
            self.relay_pids = [nginx.pid]
            if self.layout.cpus:
                deadline = time.monotonic() + 10
                while len(children(nginx.pid)) < workers and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.relay_pids += children(nginx.pid)
                if len(self.relay_pids) != workers + 1:
                    self.stop()
                    raise RuntimeError("nginx started %d of %d workers" % (
                        len(self.relay_pids) - 1, workers))
        elif self.name in ("zelvar", "zelvar-qd", "zelvar-rate"):
            if self.args.zelvar_upstream == "echo":
                # nginx's upstream: the wrapped datagrams come back as they
                # went, and unwrap to what the client sent.
                peer, peer_port = self._echo()
            else:
                peer = self._start([os.path.join(self.args.bin, "zelvar-peer")] + PEER_ARGS +
                                   ["--threads", str(self.layout.upstream_threads)], "peer")
                line = peer.wait_for_output("listening on ", 10)
                peer_port = int(line.rsplit(":", 1)[1])
            port = free_udp_port() if rooms == 1 else free_port_block(rooms)
            confdir = os.path.join(self.tmp, "config")
            os.mkdir(confdir)
            definitions = []
            for p in range(port, port + rooms):
                definition = dict(KEYS)
                definition.update({"bindPort": p, "clientTimeout": 60000,
                                   "upstreamAddress": "127.0.0.1", "upstreamPort": peer_port,
                                   "name": "bench" if rooms == 1 else "bench%d" % p,
                                   "resolveTTL": 0, "vexloHeartbeatInterval": 0})
                if self.name == "zelvar-qd":
                    definition["maxQueueDelay"] = self.args.max_queue_delay
                if self.name == "zelvar-rate":
                    definition["clientRate"] = 10000000
                if self.layout.cpus and self.layout.cpus > 1 and not self.args.no_loops:
                    definition["loops"] = self.layout.cpus
                definitions.append(definition)
            with open(os.path.join(confdir, "bench.json"), "w") as f:
                json.dump({"proxyConfigs": definitions}, f)
            self.ports = rooms
            watch = os.path.join(self.tmp, "watch.env")
            with open(watch, "w") as f:
                f.write("roomId=bench\n")
            zelvar = self._start([os.path.join(self.args.bin, "zelvar"), "start",
                                  "-c", confdir, "-q", "-w", watch, "-b", self.args.bind],
                                 "zelvar", True)
            self.target_port, self.relay, self.upstream = port, zelvar, peer
        else:
            raise ValueError(self.name)
        if not self.relay_pids:
            self.relay_pids = [self.relay.pid]
        if not all(wait_relayed(p) for p in {self.target_port,
                                             self.target_port + self.ports - 1}):
            details = "; ".join("%s: %s %s" % (p.name, p.read_out()[-300:], p.read_err()[-300:])
                                for p in self.procs)
            self.stop()
            raise RuntimeError("%s does not answer on port %d (%s)" %
                               (self.name, self.target_port, details))

    def stop(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None


# The peer on a free loopback port; its receiving threads, like the raw
# echo's, are the layout's (one in the two-CPU mode). The raw echo gets the
# peer's socket buffers, so that neither upstream drops sooner.
PEER_BUFFER = 4 << 20
PEER_ARGS = ["--address", "127.0.0.1", "--port", "0", "--quiet",
             "--aesKey", KEYS["aesKey"], "--aesIV", KEYS["aesIV"], "--crcKey", KEYS["crcKey"],
             "--crcMagic", KEYS["crcMagic"], "--udprandkey", KEYS["udprandkey"]]


# The reference proxy in the same shape as one zelvar proxy: one process and
# one worker on two CPUs, N workers on N. Sessions stay up for the whole run
# (proxy_timeout) and take any number of datagrams and answers, like a
# zelvar client connection.
NGINX_CONF = """\
load_module {module};
daemon off;
master_process {master};
worker_processes {workers};
worker_rlimit_nofile {connections};
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{
    worker_connections {connections};
}}
stream {{
{servers}
}}
"""
NGINX_SERVER = """\
    server {{
        listen 127.0.0.1:{port} udp reuseport;
        proxy_pass 127.0.0.1:{upstream};
        proxy_timeout 60s;
    }}"""


def run_loadgen(args, scenario, size, clients, window, warmup, duration, timeout_ms,
                require_all=False, rate=0):
    argv = [os.path.join(args.bin, "zelvar-loadgen"), "--target",
            "127.0.0.1:%d" % scenario.target_port, "--clients", str(clients),
            "--window", str(window), "--size", str(size), "--warmup", str(warmup),
            "--duration", str(duration), "--timeout", str(timeout_ms),
            "--threads", str(min(clients, scenario.layout.generator_threads))]
    for pid in scenario.relay_pids:
        argv += ["--pid", "relay:%d" % pid]
    if scenario.layout.cpus:
        # Each client from an address of its own, as clients of many hosts
        # are: a relay on several loops spreads its clients by address.
        argv += ["--sources", str(min(clients, 60000))]
        # Clients of different addresses share the generator's sockets, so
        # that its system calls carry batches: with a socket per client, the
        # generator alone put milliseconds on the p99 of 600,000 datagrams/s.
        per_socket = min(args.clients_per_socket, clients)
        if per_socket > 1:
            argv += ["--clients-per-socket", str(per_socket)]
    if rate > 0:
        argv += ["--rate", str(rate)]
        if args.min_sleep > 0:
            argv += ["--min-sleep", str(args.min_sleep)]
    if scenario.ports > 1:
        argv += ["--ports", str(scenario.ports)]
    if scenario.upstream is not None:
        argv += ["--pid", "upstream:%d" % scenario.upstream.pid]
    if require_all:
        argv.append("--require-all")
    limit = warmup + duration + timeout_ms / 1000.0 + 60
    r = subprocess.run(argv, capture_output=True, text=True, timeout=limit,
                       preexec_fn=pin_to(scenario.layout.generator))
    if r.returncode not in (0, 3):
        raise RuntimeError("zelvar-loadgen failed (%d): %s" % (r.returncode, r.stderr))
    result = json.loads(r.stdout)
    result["exit"] = r.returncode
    return result


def flatten(scenario, res):
    relay = res["procs"]["relay"]
    upstream = res["procs"].get("upstream", {})
    return {
        "scenario": scenario, "size": res["size"], "clients": res["clients"],
        "window": res["window"], "rtt_per_s": res["rtt_per_s"], "p50_us": res["p50_us"],
        "p99_us": res["p99_us"], "p999_us": res["p999_us"], "lost": res["lost"],
        "sent": res["sent"],
        "relay_cpu_us_per_rt": relay["cpu_us_per_rt"], "relay_cpu_util": relay["cpu_util"],
        "upstream_cpu_us_per_rt": upstream.get("cpu_us_per_rt", ""),
        "relay_rss_kib": relay["rss_kib"], "relay_hwm_kib": relay["hwm_kib"],
        "relay_threads": relay["threads"], "clients_answered": res["clients_answered"],
        "rate_hz": res.get("rate_hz", 0), "offered_per_s": res.get("offered_per_s", 0),
        "lag_p99_us": res.get("lag_p99_us", 0), "loadgen_cpu_s": res.get("loadgen_cpu_s", 0),
        "generator_cpu_util": res.get("loadgen_cpu_util", ""),
        "generator_thread_util_max": res.get("loadgen_thread_util_max", ""),
        "upstream_cpu_util": upstream.get("cpu_util", ""),
        "generator_threads": res.get("threads", 1),
    }


def median_row(runs):
    row = dict(runs[0])
    row["runs"] = len(runs)
    for key in ["rtt_per_s", "p50_us", "p99_us", "p999_us", "lost", "sent",
                "relay_cpu_us_per_rt", "relay_cpu_util", "upstream_cpu_us_per_rt",
                "relay_rss_kib", "relay_hwm_kib", "relay_threads", "clients_answered",
                "lag_p99_us", "loadgen_cpu_s", "generator_cpu_util", "generator_thread_util_max",
                "upstream_cpu_util"]:
        values = [r[key] for r in runs if r[key] != ""]
        row[key] = statistics.median(values) if values else ""
    row["loss_pct"] = 100.0 * row["lost"] / row["sent"] if row["sent"] else 0.0
    return row


def nginx_ratios(r, ref):
    """zelvar's row `r` against nginx's row `ref` of the same load."""
    r["rps_vs_nginx"] = r["rtt_per_s"] / ref["rtt_per_s"] if ref["rtt_per_s"] else ""
    r["cpu_vs_nginx"] = (r["relay_cpu_us_per_rt"] / ref["relay_cpu_us_per_rt"]
                         if ref["relay_cpu_us_per_rt"] else "")
    r["p99_vs_nginx"] = r["p99_us"] / ref["p99_us"] if ref["p99_us"] else ""
    r["lost_vs_nginx"] = "%d/%d" % (r["lost"], ref["lost"])


def add_ratios(rows):
    """Adds the zelvar/nginx ratios and the target check to each zelvar row
    (the two-CPU mode)."""
    nginx = {(r["size"], r["clients"], r["window"]): r for r in rows if r["scenario"] == "nginx"}
    for r in rows:
        for k in ["rps_vs_nginx", "cpu_vs_nginx", "p99_vs_nginx", "lost_vs_nginx",
                  "meets_targets"]:
            r.setdefault(k, "")
        ref = nginx.get((r["size"], r["clients"], r["window"]))
        if r["scenario"] != "zelvar" or ref is None:
            continue
        nginx_ratios(r, ref)
        ok = (r["rps_vs_nginx"] != "" and r["rps_vs_nginx"] >= 1.0 and
              r["cpu_vs_nginx"] != "" and r["cpu_vs_nginx"] <= 0.8 and
              r["loss_pct"] <= ref["loss_pct"])
        if r["window"] == 1:
            ok = ok and r["p99_vs_nginx"] != "" and r["p99_vs_nginx"] <= 1.0
        if r["clients"] >= 10000:
            ok = ok and r["clients_answered"] == r["clients"] and r["relay_hwm_kib"] < 64 * 1024
        r["meets_targets"] = "yes" if ok else "no"


def fmt(v, digits=2):
    if v == "":
        return ""
    if isinstance(v, float):
        return "%.*f" % (digits, v)
    return str(v)


def write_csv(rows, path):
    order = {"zelvar": 0, "nginx": 1, "ceiling": 2}
    rows = sorted(rows, key=lambda r: (order.get(r["scenario"], 9), r.get("cpus") or 0, r["size"],
                                       r["window"], r["clients"]))
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=CSV_FIELDS, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            w.writerow({k: fmt(r.get(k, ""), 4) for k in CSV_FIELDS})


def read_csv(path):
    rows = []
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            for k, v in r.items():
                if k in ("scenario", "lost_vs_nginx", "meets_targets") or v == "":
                    continue
                r[k] = float(v) if "." in v else int(v)
            rows.append(r)
    return rows


def environment():
    """One line on the machine and its load, for the head of the results."""
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
    except OSError:
        load = "?"
    return "%s; %d CPUs (%s); kernel %s; load average at the end %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count() or 0, cpu,
        os.uname().release, load)


def markdown(rows, settings=""):
    order = {"zelvar": 0, "nginx": 1, "ceiling": 2}
    matrix = sorted((r for r in rows if r["clients"] <= 1000),
                    key=lambda r: (r["size"], r["window"], r["clients"],
                                   order.get(r["scenario"], 9)))
    head = ("| size | clients | window | scenario | rt/s | p50 µs | p99 µs | p999 µs | lost % "
            "| relay CPU µs/rt | upstream CPU µs/rt | relay RSS MiB (peak) "
            "| rt/s ×nginx | CPU ×nginx | p99 ×nginx | targets |")
    lines = []
    if settings:
        lines += [settings, ""]
    lines += [head, "|" + "---|" * (head.count("|") - 1)]
    for r in matrix:
        lines.append("| %d | %d | %d | %s | %.0f | %.0f | %.0f | %.0f | %.2f | %s | %s | %.1f (%.1f) "
                     "| %s | %s | %s | %s |" % (
                         r["size"], r["clients"], r["window"], r["scenario"], r["rtt_per_s"],
                         r["p50_us"], r["p99_us"], r["p999_us"], r["loss_pct"],
                         fmt(r["relay_cpu_us_per_rt"]), fmt(r["upstream_cpu_us_per_rt"]),
                         r["relay_rss_kib"] / 1024.0, r["relay_hwm_kib"] / 1024.0,
                         fmt(r.get("rps_vs_nginx", "")), fmt(r.get("cpu_vs_nginx", "")),
                         fmt(r.get("p99_vs_nginx", "")), r.get("meets_targets", "")))
    many = sorted((r for r in rows if r["clients"] > 1000),
                  key=lambda r: (r["clients"], order.get(r["scenario"], 9)))
    if many:
        head = ("| scenario | clients | clients answered | rt/s | p99 µs | lost % "
                "| relay CPU µs/rt | relay RSS MiB | relay peak RSS MiB | relay threads |")
        lines += ["", head, "|" + "---|" * (head.count("|") - 1)]
        for r in many:
            lines.append("| %s | %d | %d | %.0f | %.0f | %.2f | %s | %.1f | %.1f | %d |" % (
                r["scenario"], r["clients"], r["clients_answered"], r["rtt_per_s"], r["p99_us"],
                r["loss_pct"], fmt(r["relay_cpu_us_per_rt"]), r["relay_rss_kib"] / 1024.0,
                r["relay_hwm_kib"] / 1024.0, r["relay_threads"]))
    return "\n".join(lines) + "\n"


SERIES = [("zelvar", "zelvar", "lc rgb '#d62728' lw 2 pt 7"),
          ("nginx", "nginx", "lc rgb '#1f77b4' lw 2 pt 5"),
          ("ceiling", "raw echo (ceiling)", "lc rgb '#7f7f7f' lw 1 dt 2 pt 1")]


def gnuplot_script(rows, png_path):
    """A gnuplot script with the data inline: round trips per second (top row)
    and relay CPU per round trip (bottom row) against clients, one column per
    payload size and window. Series without data are left out."""
    panels = sorted({(r["size"], r["window"]) for r in rows})
    out = ["set terminal pngcairo size %d,900 font ',10'" % max(600, 450 * len(panels)),
           "set output '%s'" % png_path.replace("'", "''"),
           "set key below", "set bmargin 7", "set logscale x", "set xrange [0.7:15000]",
           "set xtics ('1' 1, '64' 64, '1000' 1000, '10k' 10000)", "set grid",
           "set xlabel 'clients'", "set yrange [0:*]"]
    blocks = {}
    for sz, w in panels:
        for name, _, _ in SERIES:
            pts = sorted((r["clients"], r["rtt_per_s"], r["relay_cpu_us_per_rt"]) for r in rows
                         if r["scenario"] == name and r["size"] == sz and r["window"] == w)
            if pts:
                block = "$%s_%d_%d" % (name, sz, w)
                blocks[(name, sz, w)] = block
                out.append(block + " << EOD")
                out.extend("%d %s %s" % p for p in pts)
                out.append("EOD")
    out.append("set multiplot layout 2,%d title 'zelvar beside nginx (UDP stream proxy) and a "
               "raw echo, loopback, %s'" % (len(panels), time.strftime("%Y-%m-%d")))
    for column, ylabel, what in ((2, "round trips / s", "round trips per second"),
                                 (3, "CPU µs / round trip (log)", "relay CPU per round trip")):
        # CPU per round trip spans one client's wake-ups (tens of µs) down to
        # batches under load (a few µs): a log scale keeps both readable.
        out.append("set logscale y; set yrange [1:*]" if column == 3 else
                   "unset logscale y; set yrange [0:*]")
        for sz, w in panels:
            out.append("set title '%d B, window %d: %s'" % (sz, w, what))
            out.append("set ylabel '%s'" % ylabel)
            plots = ["%s using 1:%d with linespoints %s title '%s'" % (
                blocks[(name, sz, w)], column, style, title)
                for name, title, style in SERIES if (name, sz, w) in blocks]
            out.append("plot " + ", ".join(plots) if plots else "plot NaN notitle")
    out.append("unset multiplot")
    return "\n".join(out) + "\n"


def run_gnuplot(script):
    """Draws a plot from a gnuplot script with its data inline; False where
    gnuplot is missing or fails."""
    if shutil.which("gnuplot") is None:
        log("gnuplot not found: no plot")
        return False
    r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        log("gnuplot failed: " + r.stderr)
        return False
    return True


def plot(csv_path, png_path):
    return run_gnuplot(gnuplot_script(read_csv(csv_path), png_path))


def scaling_plot(rows, png_path):
    """Round trips per second against the relay's CPUs, one panel per load,
    zelvar beside nginx."""
    loads = sorted({(r["size"], r["clients"], r["window"]) for r in rows})
    cpus = sorted({r["cpus"] for r in rows})
    out = ["set terminal pngcairo size %d,480 font ',10'" % max(480, 400 * len(loads)),
           "set output '%s'" % png_path.replace("'", "''"),
           "set key top left", "set grid", "set logscale x 2", "set xrange [0.8:%g]" % (max(cpus) * 1.25),
           "set xtics (%s)" % ", ".join("'%d' %d" % (c, c) for c in cpus),
           "set xlabel 'relay CPUs (zelvar loops, nginx workers)'", "set ylabel 'round trips / s'",
           "set yrange [0:*]",
           "set multiplot layout 1,%d title 'zelvar beside nginx on N CPUs, loopback, %s'" % (
               len(loads), time.strftime("%Y-%m-%d"))]
    for size, n, window in loads:
        out.append("set title '%d B, %d clients, window %d'" % (size, n, window))
        plots, data = [], []
        for name, title, style in SERIES:
            pts = sorted((r["cpus"], r["rtt_per_s"]) for r in rows if r["scenario"] == name and
                         (r["size"], r["clients"], r["window"]) == (size, n, window))
            if pts and name == "ceiling":
                pts = [(cpus[0], pts[0][1]), (cpus[-1], pts[0][1])]  # the same for every N
            if pts:
                # Inline data ('-'), one block per series after the plot command.
                plots.append("'-' using 1:2 with linespoints %s title '%s'" % (style, title))
                data += ["%d %.0f" % p for p in pts] + ["e"]
        out.append("plot " + ", ".join(plots) if plots else "plot NaN notitle")
        out.extend(data)
    out.append("unset multiplot")
    return run_gnuplot("\n".join(out) + "\n")


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def check_binaries(args, scenarios):
    for name in scenarios:
        if name == "nginx" and not os.path.exists(NGINX_MODULE):
            sys.exit("nginx stream module missing: run scripts/install-deps.sh --bench")
        if name.startswith("zelvar"):
            for b in ("zelvar", "zelvar-peer"):
                if not os.path.exists(os.path.join(args.bin, b)):
                    sys.exit("%s missing in %s" % (b, args.bin))


def placement(args):
    """The settings' words on where the processes ran."""
    if args.layouts[0].cpus is None:
        return args.layouts[0].describe()
    text = "; ".join(l.describe() for l in args.layouts)
    if args.no_loops:
        text += "; the proxy definition without `loops` (one loop serves it)"
    return text + (" " + args.cpus_note if args.cpus_note else "")


def run_matrix(args):
    scenarios = args.scenarios.split(",")
    check_binaries(args, scenarios)
    scaling = args.layouts[0].cpus is not None
    sizes = [int(x) for x in args.sizes.split(",")]
    clients = [int(x) for x in args.clients.split(",")]
    windows = [int(x) for x in args.windows.split(",")]
    os.makedirs(args.out, exist_ok=True)
    raw_path = os.path.join(args.out, args.name + "-runs.jsonl")
    raw = open(raw_path, "w")
    runs = {}
    failures = []
    started = time.monotonic()
    rows_order = [(layout, size, window, n) for layout in args.layouts for size in sizes
                  for window in windows for n in clients]
    # Runs outermost: a disturbance from outside (another job on the machine)
    # then spoils one run of several rows, which the median drops, rather
    # than every run of one row.
    for run in range(args.runs):
        for layout, size, window, n in rows_order:
            # Many clients need a longer warm-up: the relay opens a socket for each.
            warmup = args.many_warmup if scaling and n > 1000 else args.warmup
            # Rotate the order so that no scenario always runs first.
            order = scenarios[run % len(scenarios):] + scenarios[:run % len(scenarios)]
            for name in order:
                # The load side is the same for every N: measured once.
                if scaling and name == "ceiling" and layout is not args.layouts[-1]:
                    continue
                sc = Scenario(name, args, layout)
                try:
                    sc.start(n)
                    res = run_loadgen(args, sc, size, n, window, warmup,
                                      args.duration, args.timeout)
                except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
                    # One failed run must not cost the matrix; it is
                    # reported with the results.
                    failures.append("%s cpus=%s size=%d clients=%d window=%d run %d: %s" % (
                        name, layout.cpus or "-", size, n, window, run + 1, e))
                    log("FAILED " + failures[-1])
                    continue
                finally:
                    sc.stop()
                res["scenario"] = name
                res["run"] = run
                res["cpus"] = layout.cpus or ""
                raw.write(json.dumps(res) + "\n")
                raw.flush()
                flat = flatten(name, res)
                flat["cpus"] = layout.cpus or ""
                runs.setdefault((name, layout.cpus, size, n, window), []).append(flat)
                log("[%5.0fs] %-7s cpus=%-2s size=%-4d clients=%-5d window=%-2d run %d: "
                    "%8.0f rt/s p99 %7.0f us lost %d/%d relay %.2f us/rt; CPU relay %.2f "
                    "generator %s (busiest thread %s) upstream %s" % (
                        time.monotonic() - started, name, layout.cpus or "-", size, n, window,
                        run + 1, flat["rtt_per_s"], flat["p99_us"], flat["lost"], flat["sent"],
                        flat["relay_cpu_us_per_rt"], flat["relay_cpu_util"],
                        fmt(flat["generator_cpu_util"]), fmt(flat["generator_thread_util_max"]),
                        fmt(flat["upstream_cpu_util"])))
    rows = [median_row(v) for v in runs.values()]

    if args.many_clients > 0 and not scaling:
        for name in [s for s in ("zelvar", "nginx") if s in scenarios]:
            sc = Scenario(name, args, args.layouts[0])
            try:
                sc.start(args.many_clients)
                res = run_loadgen(args, sc, 64, args.many_clients, 1, args.many_warmup,
                                  args.duration, 1000, require_all=True)
            except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
                failures.append("%s %d clients: %s" % (name, args.many_clients, e))
                log("FAILED " + failures[-1])
                continue
            finally:
                sc.stop()
            res["scenario"] = name
            res["run"] = 0
            raw.write(json.dumps(res) + "\n")
            flat = flatten(name, res)
            flat["cpus"] = ""
            rows.append(median_row([flat]))
            log("[%5.0fs] %-7s %d clients: %d answered, %.0f rt/s, relay RSS %d KiB "
                "(peak %d KiB), %d threads" % (
                    time.monotonic() - started, name, args.many_clients,
                    flat["clients_answered"], flat["rtt_per_s"], flat["relay_rss_kib"],
                    flat["relay_hwm_kib"], flat["relay_threads"]))
    raw.close()

    csv_path = os.path.join(args.out, args.name + ".csv")
    if scaling:
        scaling_ratios(rows)
        write_csv(rows, csv_path)
        settings = ("%s. Closed loop; medians of %d runs; %.1f s warm-up (%.1f s above 1,000 "
                    "clients), %.1f s measured, loss timeout %.0f ms; %s." % (
                        environment(), args.runs, args.warmup, args.many_warmup, args.duration,
                        args.timeout, placement(args)))
        table = scaling_markdown(rows, settings)
    else:
        add_ratios(rows)
        write_csv(rows, csv_path)
        settings = ("%s. Medians of %d runs; %.1f s warm-up, %.1f s measured, loss timeout %.0f ms; "
                    "%s; the 10,000-client rows: one run, %.1f s warm-up, 1000 ms timeout." % (
                        environment(), args.runs, args.warmup, args.duration, args.timeout,
                        placement(args), args.many_warmup))
        table = markdown(rows, settings)
    if failures:
        table += "\nFailed runs:\n" + "".join("- %s\n" % f for f in failures)
    with open(os.path.join(args.out, args.name + ".md"), "w") as f:
        f.write(table)
    print(table)
    png = os.path.join(args.out, args.name + ".png")
    if (scaling_plot(rows, png) if scaling else plot(csv_path, png)):
        log("plot: " + png)
    log("csv: %s\nraw runs: %s\ntotal %.0f s" % (csv_path, raw_path, time.monotonic() - started))
    if failures:
        sys.exit("%d runs failed" % len(failures))


def scaling_ratios(rows):
    """The N-CPU mode's ratios: zelvar against nginx at the same N, and
    against zelvar on the fewest CPUs; the targets at the most CPUs."""
    nginx = {(r["cpus"], r["size"], r["clients"], r["window"]): r
             for r in rows if r["scenario"] == "nginx"}
    fewest = {}
    for r in rows:
        if r["scenario"] == "zelvar":
            key = (r["size"], r["clients"], r["window"])
            if key not in fewest or r["cpus"] < fewest[key]["cpus"]:
                fewest[key] = r
    most = max(r["cpus"] for r in rows)
    ceiling = {(r["size"], r["clients"], r["window"]): r["rtt_per_s"] for r in rows
               if r["scenario"] == "ceiling"}
    for r in rows:
        for k in ["rps_vs_nginx", "cpu_vs_nginx", "p99_vs_nginx", "lost_vs_nginx",
                  "meets_targets", "rps_vs_one_cpu"]:
            r.setdefault(k, "")
        if r["scenario"] != "zelvar":
            continue
        base = fewest[(r["size"], r["clients"], r["window"])]
        if base["rtt_per_s"]:
            r["rps_vs_one_cpu"] = r["rtt_per_s"] / base["rtt_per_s"]
        ref = nginx.get((r["cpus"], r["size"], r["clients"], r["window"]))
        if ref is None:
            continue
        nginx_ratios(r, ref)
        if r["cpus"] == most:
            # At the most CPUs: 1.2x nginx's round trips at 0.75x its CPU per
            # round trip, losing no more, and 0.75 N times the round trips of
            # one CPU (6x at 8).
            ok = (r["rps_vs_nginx"] != "" and r["rps_vs_nginx"] >= 1.2 and
                  r["cpu_vs_nginx"] != "" and r["cpu_vs_nginx"] <= 0.75 and
                  r["loss_pct"] <= ref["loss_pct"])
            if base["cpus"] == 1 and most > 1:
                ok = ok and r["rps_vs_one_cpu"] != "" and r["rps_vs_one_cpu"] >= 0.75 * most
            r["meets_targets"] = "yes" if ok else "no"
            alone = ceiling.get((r["size"], r["clients"], r["window"]))
            if not ok and alone and r["rtt_per_s"] >= 0.95 * alone:
                # No relay could do more here: the generator and the upstream
                # are at what they manage without one.
                r["meets_targets"] = "no (load side at its ceiling)"


def scaling_markdown(rows, settings):
    """One line per load and N: zelvar and nginx side by side, with what the
    generator and the upstream used (in CPUs), so a saturated one shows."""
    by = {(r["scenario"], r["cpus"], r["size"], r["clients"], r["window"]): r for r in rows}
    ceiling = {(r["size"], r["clients"], r["window"]): r["rtt_per_s"] for r in rows
               if r["scenario"] == "ceiling"}
    loads = sorted({(r["size"], r["clients"], r["window"]) for r in rows})
    cpus = sorted({r["cpus"] for r in rows if r["scenario"] != "ceiling"})
    head = ("| size | clients | window | CPUs | rt/s zelvar / nginx | ×nginx | ×fewest CPUs "
            "| share of the load side alone zelvar / nginx "
            "| relay CPU µs/rt zelvar / nginx | ×nginx | lost % zelvar / nginx "
            "| relay CPUs used zelvar / nginx | generator CPUs used (busiest thread) zelvar / nginx "
            "| upstream CPUs used zelvar / nginx | targets |")
    lines = [settings, "", head, "|" + "---|" * (head.count("|") - 1)]
    dash = lambda r, key, f: f % r[key] if r is not None and r.get(key, "") != "" else "-"
    for size, n, window in loads:
        for c in cpus:
            z = by.get(("zelvar", c, size, n, window))
            g = by.get(("nginx", c, size, n, window))
            if z is None and g is None:
                continue
            gen = lambda r: ("-" if r is None or r["generator_cpu_util"] == "" else
                             "%.2f (%.2f)" % (r["generator_cpu_util"],
                                              r["generator_thread_util_max"]))
            alone = ceiling.get((size, n, window))
            share = lambda r: ("-" if r is None or not alone else
                               "%.2f" % (r["rtt_per_s"] / alone))
            lines.append("| %d | %d | %d | %d | %s / %s | %s | %s | %s | %s / %s | %s | %s / %s "
                         "| %s / %s | %s / %s | %s / %s | %s |" % (
                             size, n, window, c, dash(z, "rtt_per_s", "%.0f"),
                             dash(g, "rtt_per_s", "%.0f"), dash(z, "rps_vs_nginx", "%.2f"),
                             dash(z, "rps_vs_one_cpu", "%.2f"),
                             "%s / %s" % (share(z), share(g)),
                             dash(z, "relay_cpu_us_per_rt", "%.2f"),
                             dash(g, "relay_cpu_us_per_rt", "%.2f"),
                             dash(z, "cpu_vs_nginx", "%.2f"), dash(z, "loss_pct", "%.2f"),
                             dash(g, "loss_pct", "%.2f"), dash(z, "relay_cpu_util", "%.2f"),
                             dash(g, "relay_cpu_util", "%.2f"), gen(z), gen(g),
                             dash(z, "upstream_cpu_util", "%.2f"),
                             dash(g, "upstream_cpu_util", "%.2f"),
                             z.get("meets_targets", "") if z else ""))
    return "\n".join(lines) + "\n"


TICK_FIELDS = [
    "scenario", "cpus", "rooms", "clients", "rate_hz", "offered_per_s", "size", "runs", "rtt_per_s",
    "p50_us", "p99_us", "p999_us", "lost", "sent", "loss_pct", "relay_cpu_us_per_rt",
    "relay_cpu_util", "upstream_cpu_us_per_rt", "relay_rss_kib", "lag_p99_us", "loadgen_cpu_s",
    "cpu_vs_nginx", "p99_vs_nginx", "rps_vs_nginx", "generator_cpu_util",
    "generator_thread_util_max", "upstream_cpu_util",
]
TICK_ORDER = {"zelvar": 0, "zelvar-qd": 1, "nginx": 2, "ceiling": 3}


def load_key(r):
    return (r.get("cpus") or 0, r["rooms"], r["clients"], r["rate_hz"])


def tick_ratios(rows):
    nginx = {load_key(r): r for r in rows if r["scenario"] == "nginx"}
    for r in rows:
        for k in ("cpu_vs_nginx", "p99_vs_nginx", "rps_vs_nginx"):
            r.setdefault(k, "")
        ref = nginx.get(load_key(r))
        if not r["scenario"].startswith("zelvar") or ref is None:
            continue
        if ref["relay_cpu_us_per_rt"]:
            r["cpu_vs_nginx"] = r["relay_cpu_us_per_rt"] / ref["relay_cpu_us_per_rt"]
        if ref["p99_us"]:
            r["p99_vs_nginx"] = r["p99_us"] / ref["p99_us"]
        if ref["rtt_per_s"]:
            r["rps_vs_nginx"] = r["rtt_per_s"] / ref["rtt_per_s"]


def tick_markdown(rows, settings):
    scaling = any(r.get("cpus") for r in rows)
    head = ("| rooms | clients | Hz | offered /s | scenario | rt/s | p50 µs | p99 µs | p99.9 µs | lost % "
            "| relay CPU µs/rt | CPU ×nginx | p99 ×nginx | rt/s ×nginx | generator lag p99 µs |")
    if scaling:
        # Which N, and what each process used (in CPUs): a generator or an
        # upstream near its CPU count was what limited the run.
        head = ("| CPUs " + head + " relay CPUs used | generator CPUs used (busiest thread) "
                "| upstream CPUs used |")
    lines = [settings, "", head, "|" + "---|" * (head.count("|") - 1)]
    for r in sorted(rows, key=lambda r: (load_key(r), TICK_ORDER.get(r["scenario"], 9))):
        line = ("| %d | %d | %g | %.0f | %s | %.0f | %.0f | %.0f | %.0f | %.2f | %s | %s | %s "
                "| %s | %.0f |"
                % (r["rooms"], r["clients"], r["rate_hz"], r["offered_per_s"], r["scenario"], r["rtt_per_s"],
                   r["p50_us"], r["p99_us"], r["p999_us"], r["loss_pct"],
                   fmt(r["relay_cpu_us_per_rt"]), fmt(r["cpu_vs_nginx"]),
                   fmt(r["p99_vs_nginx"]), fmt(r["rps_vs_nginx"]), r["lag_p99_us"]))
        if scaling:
            line = ("| %d " % r["cpus"]) + line + (" %s | %s (%s) | %s |" % (
                fmt(r["relay_cpu_util"]), fmt(r["generator_cpu_util"]),
                fmt(r["generator_thread_util_max"]), fmt(r["upstream_cpu_util"])))
        lines.append(line)
    return "\n".join(lines) + "\n"


TICK_SERIES = [("zelvar", "zelvar", "lc rgb '#d62728' lw 2 pt 7"),
               ("zelvar-qd", "zelvar, maxQueueDelay", "lc rgb '#ff7f0e' lw 2 pt 9"),
               ("nginx", "nginx", "lc rgb '#1f77b4' lw 2 pt 5"),
               ("ceiling", "raw echo (floor)", "lc rgb '#7f7f7f' lw 1 dt 2 pt 1")]


def tick_plot(rows, png_path):
    """p99 round-trip time (log scale) against the offered load."""
    out = ["set terminal pngcairo size 800,560 font ',10'",
           "set output '%s'" % png_path.replace("'", "''"),
           "set key top left", "set grid", "set logscale y",
           "set xlabel 'offered load (datagrams / s)'", "set ylabel 'p99 round trip (µs, log)'",
           "set title 'Open loop, %d B datagrams, loopback, %s'" % (
               rows[0]["size"], time.strftime("%Y-%m-%d"))]
    plots = []
    for name, title, style in TICK_SERIES:
        pts = sorted((r["offered_per_s"], r["p99_us"]) for r in rows if r["scenario"] == name)
        if not pts:
            continue
        out.append("$%s << EOD" % name.replace("-", "_"))
        out.extend("%.0f %.1f" % p for p in pts)
        out.append("EOD")
        plots.append("$%s using 1:2 with linespoints %s title '%s'" % (
            name.replace("-", "_"), style, title))
    out.append("plot " + ", ".join(plots))
    return run_gnuplot("\n".join(out) + "\n")


def run_tick(args, loads):
    """Open loop: every client sends at a fixed rate whatever comes back.
    `loads` lists (rooms, clients in all, rate per client)."""
    scenarios = args.scenarios.split(",")
    os.makedirs(args.out, exist_ok=True)
    raw = open(os.path.join(args.out, args.name + "-runs.jsonl"), "w")
    check_binaries(args, scenarios)
    scaling = args.layouts[0].cpus is not None
    runs, failures = {}, []
    started = time.monotonic()
    for run in range(args.runs):
        for layout, (rooms, n, rate) in [(l, x) for l in args.layouts for x in loads]:
            order = scenarios[run % len(scenarios):] + scenarios[:run % len(scenarios)]
            # Many clients need a longer warm-up: the relay opens a socket for each.
            warmup = args.many_warmup if scaling and n > 1000 else args.warmup
            for name in order:
                sc = Scenario(name, args, layout)
                try:
                    sc.start(n, rooms)
                    res = run_loadgen(args, sc, args.tick_size, n, 1, warmup, args.duration,
                                      args.timeout, rate=rate)
                except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
                    failures.append("%s cpus=%s rooms=%d clients=%d run %d: %s" % (
                        name, layout.cpus or "-", rooms, n, run + 1, e))
                    log("FAILED " + failures[-1])
                    continue
                finally:
                    sc.stop()
                res["scenario"], res["run"], res["cpus"] = name, run, layout.cpus or ""
                raw.write(json.dumps(res) + "\n")
                raw.flush()
                flat = flatten(name, res)
                flat["rooms"] = rooms
                flat["cpus"] = layout.cpus or ""
                runs.setdefault((name, layout.cpus, rooms, n, rate), []).append(flat)
                log("[%5.0fs] %-9s cpus=%-2s rooms=%-4d clients=%-5d run %d: %8.0f rt/s p50 %7.0f "
                    "p99 %8.0f us lost %d/%d relay %.2f us/rt, generator lag p99 %.0f us; CPU "
                    "relay %.2f generator %s (busiest thread %s) upstream %s" % (
                        time.monotonic() - started, name, layout.cpus or "-", rooms, n, run + 1,
                        flat["rtt_per_s"], flat["p50_us"], flat["p99_us"], flat["lost"],
                        flat["sent"], flat["relay_cpu_us_per_rt"], flat["lag_p99_us"],
                        flat["relay_cpu_util"], fmt(flat["generator_cpu_util"]),
                        fmt(flat["generator_thread_util_max"]), fmt(flat["upstream_cpu_util"])))
    raw.close()
    rows = [median_row(v) for v in runs.values()]
    if not rows:
        sys.exit("no run succeeded")
    tick_ratios(rows)
    with open(os.path.join(args.out, args.name + ".csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=TICK_FIELDS, extrasaction="ignore")
        w.writeheader()
        for r in sorted(rows, key=lambda r: (load_key(r), TICK_ORDER.get(r["scenario"], 9))):
            w.writerow({k: fmt(r.get(k, ""), 4) for k in TICK_FIELDS})
    qd = (", zelvar-qd with maxQueueDelay %d ms" % args.max_queue_delay
          if "zelvar-qd" in scenarios else "")
    settings = ("%s. Open loop: %d B datagrams; medians of %d runs; %.1f s warm-up, "
                "%.1f s measured; an answer later than %.0f ms counts as lost; %s%s." % (
                    environment(), args.tick_size, args.runs, args.warmup,
                    args.duration, args.timeout, placement(args), qd))
    table = tick_markdown(rows, settings)
    if failures:
        table += "\nFailed runs:\n" + "".join("- %s\n" % f for f in failures)
    with open(os.path.join(args.out, args.name + ".md"), "w") as f:
        f.write(table)
    print(table)
    png = os.path.join(args.out, args.name + ".png")
    if tick_plot(rows, png):
        log("plot: " + png)
    log("total %.0f s" % (time.monotonic() - started))
    if failures:
        sys.exit("%d runs failed" % len(failures))


def squeeze(report):
    """perf pads its symbol column to the longest name; keep the lines short."""
    return "".join(re.sub(r" {3,}", "   ", line).rstrip() + "\n" for line in report.splitlines())


def run_profile(args):
    """Records where zelvar (or nginx) spends its CPU under a steady load."""
    if shutil.which("perf") is None:
        sys.exit("perf not found")
    os.makedirs(args.out, exist_ok=True)
    for name in args.scenarios.split(","):
        if name == "ceiling":
            continue
        sc = Scenario(name, args, args.layouts[0])
        try:
            sc.start(args.profile_clients)
            data = os.path.join(sc.tmp, "perf.data")
            total = args.warmup + args.duration
            loadgen = subprocess.Popen(
                [os.path.join(args.bin, "zelvar-loadgen"), "--target",
                 "127.0.0.1:%d" % sc.target_port, "--clients", str(args.profile_clients),
                 "--window", str(args.profile_window), "--size", str(args.profile_size),
                 *(["--rate", str(args.profile_rate)] if args.profile_rate else []),
                 "--warmup", str(args.warmup), "--duration", str(args.duration),
                 "--threads", str(min(args.profile_clients, sc.layout.generator_threads)),
                 "--pid", "relay:%d" % sc.relay.pid],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                preexec_fn=pin_to(sc.layout.generator))
            time.sleep(args.warmup)
            subprocess.run(["perf", "record", "-q", "-g", "-F", "2999", "-p", str(sc.relay.pid),
                            "-o", data, "--", "sleep", str(args.duration)],
                           capture_output=True, timeout=total + 60)
            out, _ = loadgen.communicate(timeout=total + 60)
            # Flat: where the samples land. With callers: which system calls and
            # functions the time is spent under (kernel stacks are complete;
            # user stacks need frame pointers and may stop early).
            flat = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                                   "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0.5"],
                                  capture_output=True, text=True, timeout=120)
            by_object = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                                        "--sort", "dso", "-g", "none"],
                                       capture_output=True, text=True, timeout=120)
            tree = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children",
                                   "--sort", "symbol", "-g", "none", "--percent-limit", "2"],
                                  capture_output=True, text=True, timeout=120)
        finally:
            sc.stop()
        path = os.path.join(args.out, "profile-%s.txt" % name)
        with open(path, "w") as f:
            shape = ("%d Hz open loop" % args.profile_rate if args.profile_rate
                     else "window %d" % args.profile_window)
            f.write("# %s, %d clients, %s, %d bytes\n# load: %s\n" % (
                name, args.profile_clients, shape, args.profile_size, out.strip()))
            f.write("# perf samples at 2999 Hz with call graphs slow the relay down: the CPU per\n"
                    "# round trip above is not a benchmark figure.\n")
            f.write("\n# ==== by object ====\n")
            f.write(squeeze(by_object.stdout))
            f.write("\n# ==== flat profile ====\n")
            f.write(squeeze(flat.stdout))
            f.write("\n# ==== with callers (inclusive) ====\n")
            f.write(squeeze(tree.stdout))
        log("profile: " + path)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", default="matrix", choices=["matrix", "plot", "profile", "tick", "rooms"])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-bench", "bin"))
    ap.add_argument("--out", default=RESULTS)
    ap.add_argument("--name", default="latest", help="base name of the result files")
    ap.add_argument("--scenarios", default=None,
                    help="default zelvar,nginx,ceiling (with --cpus the ceiling is the load side "
                         "alone, measured at the most CPUs)")
    ap.add_argument("--sizes", default=None, help="default 64,1400; with --cpus 64")
    ap.add_argument("--clients", default=None, help="default 1,64,1000; with --cpus 1000,10000")
    ap.add_argument("--windows", default="1,16")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--duration", type=float, default=3.0)
    ap.add_argument("--timeout", type=float, default=500, help="loss timeout, ms")
    ap.add_argument("--many-clients", type=int, default=10000,
                    help="clients of the one-proxy scale scenario (0: skip)")
    ap.add_argument("--many-warmup", type=float, default=6.0)
    ap.add_argument("--tick-clients", default="250,1000,2000",
                    help="tick: the client counts of the sweep")
    ap.add_argument("--tick-rate", type=float, default=60, help="tick: datagrams/s per client")
    ap.add_argument("--tick-size", type=int, default=100, help="tick: payload bytes")
    ap.add_argument("--min-sleep", type=float, default=0,
                    help="tick: the load generator's shortest sleep between rounds of sends, "
                         "µs (zelvar-loadgen --min-sleep; default 0)")
    ap.add_argument("--room-shapes", default="1000x1x15,1000x2x20",
                    help="rooms: ROOMSxCLIENTSxHZ, rooms of that many clients each sending at "
                         "HZ, comma-separated")
    ap.add_argument("--max-queue-delay", type=int, default=20,
                    help="maxQueueDelay of the zelvar-qd scenario, ms")
    ap.add_argument("--profile-clients", type=int, default=64)
    ap.add_argument("--profile-window", type=int, default=1)
    ap.add_argument("--profile-rate", type=int, default=0,
                    help="profile: datagrams/s per client, open loop (0: closed loop)")
    ap.add_argument("--profile-size", type=int, default=64)
    ap.add_argument("--cpus", default=None, metavar="N,N,...",
                    help="the N-CPU mode, as a user runs the relay: for each N the relay on N "
                         "CPUs (a loop per CPU, the proxy's loops N) and nginx with N workers, "
                         "the load generator and the upstream on the CPUs left (e.g. 1,2,4,8)")
    ap.add_argument("--generator-cpus", type=int, default=0,
                    help="with --cpus: how many of the CPUs left beside the relay go to the load "
                         "generator, the others to the upstream (default: half, rounded up)")
    ap.add_argument("--clients-per-socket", type=int, default=32,
                    help="with --cpus: clients (each of its own address) that share one of the "
                         "load generator's sockets (default 32; 1: a socket per client)")
    ap.add_argument("--zelvar-upstream", choices=["peer", "echo"], default="peer",
                    help="zelvar's upstream: zelvar-peer, which unwraps each datagram and wraps "
                         "its answer (the default), or zelvar-echo, nginx's upstream, which sends "
                         "the wrapped datagram back as it came")
    ap.add_argument("--no-loops", action="store_true",
                    help="with --cpus: leave the definition's loops out (one loop serves the "
                         "proxy however many the process runs)")
    ap.add_argument("--no-pin", action="store_true",
                    help="leave CPU placement to the scheduler (default: the relay on its own "
                         "CPUs, the load generator and the upstream on the others)")
    ap.add_argument("--bind", default="127.0.0.1",
                    help="the relay's bind address; 0.0.0.0, the relay's default, answers "
                         "each client from the address it sent to (packet info)")
    ap.add_argument("--quick", action="store_true",
                    help="a small matrix to check the tooling (1 run, short windows)")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    # Stopped by a signal, the run still ends what it started: the exception
    # unwinds through each scenario's stop(), and subprocess.run ends the
    # load generator. (A background job may have SIGINT ignored.)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    scaling = args.cpus is not None
    if args.scenarios is None:
        args.scenarios = "zelvar,nginx,ceiling"
    if args.sizes is None:
        args.sizes = "64" if scaling else "64,1400"
    if args.clients is None:
        args.clients = "1000,10000" if scaling else "1,64,1000"
    if args.quick:
        args.sizes, args.clients, args.windows = "64", "1000" if scaling else "1,64", "1,16"
        args.runs, args.warmup, args.duration = 1, 0.5, 1.0
        args.many_clients = min(args.many_clients, 1000)
        args.many_warmup = 2.0
        if args.name == "latest":
            args.name = "quick"
        if args.out == RESULTS:
            args.out = os.path.join(RESULTS, "tmp")  # not kept in the repository
    raise_file_limit()
    args.cpus_note = ""
    if scaling:
        args.layouts, args.cpus_note = scaling_layouts([int(n) for n in args.cpus.split(",")],
                                                       args.generator_cpus)
        if args.cpus_note:
            log(args.cpus_note)
    else:
        args.layouts = [two_cpu_layout(not args.no_pin)]
    if args.command == "plot":
        csv_path = os.path.join(args.out, args.name + ".csv")
        if not plot(csv_path, os.path.join(args.out, args.name + ".png")):
            sys.exit(1)
        print(markdown(read_csv(csv_path)))
    elif args.command == "profile":
        run_profile(args)
    elif args.command == "tick":
        if args.name == "latest":
            args.name = "tick"
        run_tick(args, [(1, int(n), args.tick_rate) for n in args.tick_clients.split(",")])
    elif args.command == "rooms":
        if args.name == "latest":
            args.name = "rooms"
        loads = []
        for shape in args.room_shapes.split(","):
            rooms, per, hz = shape.split("x")
            loads.append((int(rooms), int(rooms) * int(per), float(hz)))
        run_tick(args, loads)
    else:
        run_matrix(args)


if __name__ == "__main__":
    main()
