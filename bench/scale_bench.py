#!/usr/bin/env python3
"""Cost per proxy: many proxies in one process, on loopback.

  load      N proxies from a definitions directory (upstream 127.0.0.1:9,
            heartbeats off, clientTimeout 1000): seconds until every proxy
            listens, threads, resident memory, idle CPU; then the same N
            added through N POST /proxy, and POST + DELETE latency with N
            loaded. nginx with N UDP servers (one worker) beside it.
  upgrade   N proxies from a definitions directory handed to a new process
            by SIGUSR2: seconds from the signal to the new process's
            "upgrade finished", how long the old one had stopped receiving
            (its "stoppedUs"), and the descriptors, threads and resident
            memory of the old process and of the new one. With --sessions S,
            S clients spread over the proxies (2 datagrams a second each,
            through zelvar-peer) hold a session each across the upgrade.
  upgrade-load
            1,000 proxies, 10,000 clients at 60 Hz x 100 B (open loop) and
            five upgrades during the measured window: loss, each client's
            longest wait between answers (percentiles and the worst), how
            many relay-side sources the upstream saw (zelvar-echo
            --count-sources: one per client session), and every process's
            descriptors, threads and resident memory.
  spread    relay CPU per round trip of 1,000 proxies x 10 clients against
            one proxy serving the same 10,000 clients (the load generator
            spreads its clients over the proxies' ports).

Standard library only. Every process this script starts is ended by its pid.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (shares the process, key and pinning helpers)

from run_bench import KEYS, NGINX_BINARY, NGINX_MODULE, Proc, log  # noqa: E402


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def proc_cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / clock_ticks()


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


# `load` listens on a loopback address of its own: datagrams that other
# programs' leftover senders aim at 127.0.0.1 miss its proxies (they would
# make the relay's loops allocate their buffers), and only a socket on a
# wildcard address can hold one of its ports.
LOAD_IP = "127.0.0.2"


def proc_hex_ip(ip):
    """An IPv4 address as /proc/net/udp writes it."""
    return "%08X" % struct.unpack("<I", socket.inet_aton(ip))[0]


def listening_ports(lo, hi, ip=None):
    """UDP ports in [lo, hi] bound on any address, or (with `ip`) on that
    IPv4 address or a wildcard, from /proc."""
    accept = None if ip is None else {proc_hex_ip(ip), "00000000", "0" * 32}
    ports = set()
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    local = line.split()[1]
                    addr, port = local.rsplit(":", 1)
                    port = int(port, 16)
                    if lo <= port <= hi and (accept is None or addr in accept):
                        ports.add(port)
        except OSError:
            pass
    return ports


class PortsTaken(RuntimeError):
    """Another program bound one of the ports between their choice and the bind."""


def wait_listening(ports, proc, timeout, ip=None, stalled_s=5.0):
    """Seconds until every one of `ports` listens (on `ip`, if given). A
    program that stopped binding them with some left over, or that could not
    bind one, met a port taken meanwhile."""
    want = set(ports)
    lo, hi = min(want), max(want)
    start = time.monotonic()
    best, since = 0, start
    while time.monotonic() - start < timeout:
        count = len(want & listening_ports(lo, hi, ip))
        if count == len(want):
            return time.monotonic() - start
        if not proc.running():
            err = proc.read_err()
            kind = PortsTaken if "Address already in use" in err else RuntimeError
            raise kind("%s ended: %s" % (proc.name, err[-400:]))
        if count > best:
            best, since = count, time.monotonic()
        elif best > 0 and time.monotonic() - since > stalled_s:
            raise PortsTaken("%d of %d ports listen" % (best, len(want)))
        time.sleep(0.01)
    raise RuntimeError("only %d of %d ports listen after %.0f s" % (best, len(want), timeout))


def definition(port, upstream_port=9, client_timeout=1000, name=None):
    d = dict(KEYS)
    d.update({"bindPort": port, "upstreamAddress": "127.0.0.1", "upstreamPort": upstream_port,
              "name": name or "p%d" % port, "clientTimeout": client_timeout,
              "resolveTTL": 0, "vexloHeartbeatInterval": 0})
    return d


def write_definitions(confdir, ports, **kw):
    os.makedirs(confdir, exist_ok=True)
    with open(os.path.join(confdir, "proxies.json"), "w") as f:
        json.dump({"proxyConfigs": [definition(p, **kw) for p in ports]}, f)


def free_tcp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write_watch(tmp):
    path = os.path.join(tmp, "watch.env")
    with open(path, "w") as f:
        f.write("roomId=bench\n")
    return path


def idle_cpu_pct(pids, seconds):
    before = sum(proc_cpu_s(p) for p in pids)
    time.sleep(seconds)
    after = sum(proc_cpu_s(p) for p in pids)
    return 100.0 * (after - before) / seconds


def free_range(count, start=20000):
    """A block of `count` consecutive ports that nothing uses now."""
    lo = start
    while lo + count < 65000:
        if not listening_ports(lo, lo + count - 1):
            return lo
        lo += count
    raise RuntimeError("no free block of %d ports" % count)


def free_ports(count, lo=40000, hi=64999):
    """`count` ports that nothing holds on LOAD_IP now, in order. They come
    from the ephemeral range, above the ports the test suite hands out, so
    that a run beside the tests takes none of theirs."""
    used = listening_ports(lo, hi, LOAD_IP)
    ports = [p for p in range(lo, hi + 1) if p not in used][:count]
    if len(ports) < count:
        raise RuntimeError("only %d free ports of %d" % (len(ports), count))
    return ports


def measure_zelvar_dir(args, n, tmp):
    ports = free_ports(n)
    confdir = os.path.join(tmp, "config")
    write_definitions(confdir, ports)
    watch = write_watch(tmp)
    z = Proc([os.path.join(args.bin, "zelvar"), "start", "-b", LOAD_IP, "-c", confdir,
              "-w", watch], tmp, "zelvar-dir")
    try:
        started = wait_listening(ports, z, 120, LOAD_IP)
        time.sleep(2)
        row = {"scenario": "zelvar, definitions directory", "proxies": n,
               "listen_s": round(started, 3), "threads": proc_status(z.pid, "Threads"),
               "rss_mib": round(proc_status(z.pid, "VmRSS") / 1024, 1),
               "idle_cpu_pct": round(idle_cpu_pct([z.pid], args.idle), 2)}
        return row
    finally:
        z.stop()


def api_request(conn, method, path, body=None, headers=None):
    headers = dict(headers or {})
    if body is not None:
        headers["Content-Type"] = "application/json"
    t0 = time.perf_counter()
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    resp.read()
    return resp.status, time.perf_counter() - t0


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p * len(s) + 0.5)) - 1))]


def measure_zelvar_api(args, n, tmp):
    ports = free_ports(n + args.cycles)
    api_port = free_tcp_port()
    watch = write_watch(tmp)
    empty = os.path.join(tmp, "config")
    os.makedirs(empty)
    z = Proc([os.path.join(args.bin, "zelvar"), "start", "-b", LOAD_IP, "--api", "-p",
              str(api_port), "-c", empty, "-w", watch], tmp, "zelvar-api")
    try:
        z.wait_for_output("api started!", 10)
        conn = http.client.HTTPConnection(LOAD_IP, api_port, timeout=30)
        t0 = time.monotonic()
        post_s = []
        for port in ports[:n]:
            status, dt = api_request(conn, "POST", "/proxy", json.dumps(definition(port)))
            if status != 201:
                raise RuntimeError("POST %d: %d" % (port, status))
            post_s.append(dt)
        loaded = time.monotonic() - t0
        wait_listening(ports[:n], z, 60, LOAD_IP)
        time.sleep(2)
        row = {"scenario": "zelvar, %d POST /proxy" % n, "proxies": n,
               "listen_s": round(loaded, 3), "threads": proc_status(z.pid, "Threads"),
               "rss_mib": round(proc_status(z.pid, "VmRSS") / 1024, 1),
               "idle_cpu_pct": round(idle_cpu_pct([z.pid], args.idle), 2),
               "post_p99_ms": round(1000 * percentile(post_s, 0.99), 2)}
        pairs = []
        for port in ports[n:]:
            s1, d1 = api_request(conn, "POST", "/proxy", json.dumps(definition(port)))
            s2, d2 = api_request(conn, "DELETE", "/proxy/%d" % port)
            if (s1, s2) != (201, 200):
                raise RuntimeError("POST/DELETE %d: %d %d" % (port, s1, s2))
            pairs.append(d1 + d2)
        row["post_delete_p50_ms"] = round(1000 * statistics.median(pairs), 2)
        row["post_delete_p99_ms"] = round(1000 * percentile(pairs, 0.99), 2)
        conn.close()
        return row
    except OSError as e:
        raise RuntimeError("%s (zelvar running: %s; last output: %s %s)" %
                           (e, z.running(), z.read_out()[-300:], z.read_err()[-300:]))
    finally:
        z.stop()


NGINX_MANY = """\
load_module {module};
daemon off;
worker_processes 1;
worker_rlimit_nofile {files};
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{
    worker_connections {connections};
}}
stream {{
{servers}
}}
"""


def measure_nginx(args, n, tmp):
    ports = free_ports(n)
    servers = "\n".join("    server {{ listen {ip}:{p} udp; proxy_pass 127.0.0.1:9; }}"
                        .format(ip=LOAD_IP, p=p) for p in ports)
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_MANY.format(module=NGINX_MODULE, tmp=tmp, files=2 * n + 4096,
                                  connections=n + 4096, servers=servers))
    ng = Proc([NGINX_BINARY, "-p", tmp + "/", "-c", conf, "-e", os.path.join(tmp, "error.log")],
              tmp, "nginx")
    try:
        started = wait_listening(ports, ng, 120, LOAD_IP)
        time.sleep(2)
        pids = [ng.pid] + run_bench.children(ng.pid)
        row = {"scenario": "nginx, %d UDP servers, one worker" % n, "proxies": n,
               "listen_s": round(started, 3),
               "threads": sum(proc_status(p, "Threads") for p in pids),
               "processes": len(pids),
               "rss_mib": round(sum(proc_status(p, "VmRSS") for p in pids) / 1024, 1),
               "idle_cpu_pct": round(idle_cpu_pct(pids, args.idle), 2)}
        return row
    finally:
        ng.stop()


def run_load(args):
    rows = []
    for n in [int(x) for x in args.proxies.split(",")]:
        for fn in (measure_zelvar_dir, measure_zelvar_api, measure_nginx):
            if fn is measure_nginx and args.no_nginx:
                continue
            for _ in range(3):
                tmp = tempfile.mkdtemp(prefix="zelvar-scale-")
                try:
                    row = fn(args, n, tmp)
                    break
                except PortsTaken as e:  # the ephemeral range is shared: choose again
                    log("ports taken meanwhile, again: %s" % e)
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)
            else:
                raise RuntimeError("ports taken meanwhile three times")
            log(json.dumps(row))
            rows.append(row)
    return rows


def log_lines(proc):
    out = []
    for line in proc.read_out().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass  # a line being written
    return out


def process_shape(pid):
    return {"fds": len(os.listdir("/proc/%d/fd" % pid)), "threads": proc_status(pid, "Threads"),
            "rss_mib": round(proc_status(pid, "VmRSS") / 1024, 1)}


def become_subreaper():
    """The new processes of an upgrade are the old one's children: this
    script becomes their parent once the old one exits, to end and reap
    them by their pids."""
    import ctypes
    ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER


def upgrade_once(z_log_source, pid, timeout=30):
    """SIGUSR2 to `pid`; waits for "upgrade finished". Returns the new pid,
    the seconds it took and the old process's "stoppedUs". `z_log_source`:
    the Proc whose output every generation writes to."""
    seen = sum(1 for line in log_lines(z_log_source) if line.get("msg") == "upgrade finished")
    started = time.monotonic()
    os.kill(pid, signal.SIGUSR2)
    successor, stopped_us = None, None
    while time.monotonic() - started < timeout:
        lines = log_lines(z_log_source)
        failed = [l for l in lines if l.get("msg") == "upgrade failed"]
        if failed:
            raise RuntimeError("upgrade failed: %s" % failed[-1].get("error"))
        finished = [l for l in lines if l.get("msg") == "upgrade finished"]
        handed = [l for l in lines if l.get("msg") == "upgrade handed over" and l.get("pid") == pid]
        if successor is None and len(finished) > seen:
            successor = finished[seen]["pid"]
            took = time.monotonic() - started
        if successor is not None and handed:
            stopped_us = handed[-1].get("stoppedUs")
            return successor, took, stopped_us
        time.sleep(0.005)
    raise RuntimeError("no upgrade within %d s" % timeout)


def reap(pid, timeout=10):
    """Waits for a child that is leaving (a handed-over old process)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    raise RuntimeError("process %d did not exit" % pid)


def start_loadgen(args, ip, port, proxies, clients, rate, warmup, duration, cpus=None,
                  gap_slot_ms=0, probe=False):
    argv = [os.path.join(args.bin, "zelvar-loadgen"), "--target", "%s:%d" % (ip, port),
            "--ports", str(proxies), "--clients", str(clients), "--rate", str(rate),
            "--size", "100", "--warmup", str(warmup), "--duration", str(duration),
            "--timeout", "1000"]
    if probe:
        # A few fast clients from 127.0.0.1, apart from the load's addresses.
        argv += ["--threads", "1"]
    else:
        argv += ["--threads", str(args.loadgen_threads), "--sources", str(min(clients, 60000)),
                 "--clients-per-socket", "32"]
    if gap_slot_ms:
        argv += ["--gap-slot", str(gap_slot_ms)]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=run_bench.pin_to(cpus))


def loadgen_result(gen, timeout):
    out, err = gen.communicate(timeout=timeout)
    if gen.returncode not in (0, 3):
        raise RuntimeError("zelvar-loadgen failed: %s" % err)
    return json.loads(out)


def free_block(count):
    """`count` consecutive ports that nothing holds on LOAD_IP now: the load
    generator spreads its clients over a block. Above the test suite's
    ports first; the ephemeral range may be too scattered for 10,000."""
    for lo, hi in ((40000, 64999), (10000, 39999)):
        used = listening_ports(lo, hi, LOAD_IP)
        start = lo
        while start + count - 1 <= hi:
            clash = [p for p in used if start <= p < start + count]
            if not clash:
                return list(range(start, start + count))
            start = max(clash) + 1
    raise RuntimeError("no free block of %d ports" % count)


def measure_upgrade(args, n, tmp):
    become_subreaper()
    ports = free_block(n) if args.sessions else free_ports(n)
    confdir = os.path.join(tmp, "config")
    procs, gen, successor = [], None, None
    try:
        upstream_port = 9
        if args.sessions:
            peer = Proc([os.path.join(args.bin, "zelvar-peer")] + run_bench.PEER_ARGS +
                        ["--threads", "2"], tmp, "peer")
            procs.append(peer)
            upstream_port = int(peer.wait_for_output("listening on ", 10).rsplit(":", 1)[1])
        write_definitions(confdir, ports, upstream_port=upstream_port, client_timeout=600000)
        z = Proc([os.path.join(args.bin, "zelvar"), "start", "-b", LOAD_IP, "-c", confdir,
                  "-w", write_watch(tmp)], tmp, "zelvar-upgrade")
        procs.append(z)
        wait_listening(ports, z, 120, LOAD_IP)
        if args.sessions:
            gen = start_loadgen(args, LOAD_IP, ports[0], n, args.sessions, 2, 4, 12)
            time.sleep(8)  # warm-up (every session open) and part of the window
        else:
            time.sleep(2)
        old = process_shape(z.pid)
        successor, took, stopped_us = upgrade_once(z, z.pid)
        old_exit = z.p.wait(timeout=10)
        time.sleep(2)
        sessions = [l for l in log_lines(z) if l.get("msg") == "upgrade finished"][-1]["sessions"]
        row = {"scenario": "upgrade, definitions directory", "proxies": n,
               "sessions": sessions, "handover_s": round(took, 3),
               "stopped_ms": round(stopped_us / 1000, 2) if stopped_us is not None else None,
               "old": old, "new": process_shape(successor), "old_exit": old_exit}
        if gen is not None:
            res = loadgen_result(gen, 60)
            gen = None
            row["load"] = {k: res[k] for k in ("clients", "sent", "lost", "timeouts_total",
                                               "gap_p999_ms", "gap_max_ms", "p99_us")}
        return row
    finally:
        if gen is not None:
            gen.kill()
            gen.wait()
        for p in reversed(procs):
            p.stop()
        if successor is not None:
            os.kill(successor, signal.SIGKILL)
            os.waitpid(successor, 0)


def run_upgrade(args):
    rows = []
    for n in [int(x) for x in args.proxies.split(",")]:
        tmp = tempfile.mkdtemp(prefix="zelvar-scale-")
        try:
            row = measure_upgrade(args, n, tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        log(json.dumps(row))
        rows.append(row)
    return rows


def start_block_relay(args, tmp, proxies, upstream_port, cpus, quiet=False):
    """zelvar on 127.0.0.1 with `proxies` proxies on a block of free ports
    from `lo` on, in front of `upstream_port`. Returns the process and lo."""
    lo = free_range(proxies)
    confdir = os.path.join(tmp, "config")
    write_definitions(confdir, range(lo, lo + proxies), upstream_port=upstream_port,
                      client_timeout=60000)
    argv = [os.path.join(args.bin, "zelvar"), "start", "-b", "127.0.0.1"]
    if quiet:
        argv.append("-q")
    argv += ["-c", confdir, "-w", write_watch(tmp)]
    return Proc(argv, tmp, "zelvar", cpus), lo


def measure_upgrade_load(args, tmp):
    """1,000 proxies x 10 clients at 60 Hz, five upgrades in the window.

    The relay and the load side each have CPUs of their own (the relay
    runs a loop per CPU it may use, its default, and its new processes
    inherit the placement): 25 busy threads left to the scheduler on 15
    CPUs queued datagrams behind each other for tens of milliseconds."""
    become_subreaper()
    proxies, clients = args.load_proxies, args.load_clients
    cpus = sorted(os.sched_getaffinity(0))
    relay_cpus = set(cpus[:args.relay_cpus]) if args.relay_cpus else None
    rest = cpus[args.relay_cpus:] if args.relay_cpus else []
    gen_cpus = set(rest[:args.loadgen_threads]) if rest else None
    echo_cpus = set(rest[args.loadgen_threads:]) if rest else None
    if args.relay_cpus and (len(rest) <= args.loadgen_threads):
        raise RuntimeError("%d CPUs leave too few for the load side" % len(cpus))
    procs, gen, probe, current = [], None, None, None
    try:
        # The upstream: zelvar-echo, whose answers are the wrapped
        # datagrams themselves (they unwrap to what the client sent). It
        # counts the relay-side sources it heard, one per client session.
        echo = Proc([os.path.join(args.bin, "zelvar-echo"), "--listen", "127.0.0.1:0",
                     "--threads", str(args.echo_threads), "--buffer", "4194304",
                     "--count-sources", "--lifetime", "600"], tmp, "echo", echo_cpus)
        procs.append(echo)
        echo_port = int(echo.wait_for_output("listening ", 10).rsplit(":", 1)[1])
        z, lo = start_block_relay(args, tmp, proxies, echo_port, relay_cpus)
        procs.append(z)
        current = z.pid
        wait_listening(range(lo, lo + proxies), z, 60)
        warmup, window = args.load_warmup, args.load_duration
        gen = start_loadgen(args, "127.0.0.1", lo, proxies, clients, args.load_rate, warmup, window,
                            gen_cpus, GAP_SLOT_MS)
        # The probes: one client on each of the first proxies (on different
        # loops) at a fast rate, whose longest gap at an upgrade is how
        # long the relay did not answer.
        if args.probe_rate:
            probe = start_loadgen(args, "127.0.0.1", lo, 8, 8, args.probe_rate, warmup, window,
                                  gen_cpus, GAP_SLOT_MS, probe=True)
        window_start = time.monotonic() + warmup
        upgrades = []
        for k in range(args.upgrades):
            # Evenly in the window, away from its edges.
            at = window_start + window * (k + 1) / (args.upgrades + 1)
            time.sleep(max(0.0, at - time.monotonic()))
            old = process_shape(current)
            signalled = time.monotonic_ns()
            new_pid, took, stopped_us = upgrade_once(z, current)
            exit_code = reap(current) if current != z.pid else z.p.wait(timeout=10)
            time.sleep(1.5)
            new = process_shape(new_pid)
            upgrades.append({"signalled_ns": signalled, "handover_s": round(took, 3),
                             "stopped_ms": round(stopped_us / 1000, 2),
                             "old": old, "new": new, "old_exit": exit_code})
            log(json.dumps(upgrades[-1]))
            current = new_pid
        res = loadgen_result(gen, warmup + window + 60)
        gen = None
        probed = loadgen_result(probe, 60) if probe is not None else None
        probe = None
        # Each upgrade's gaps: those that ended in the slot of its signal or
        # the next one. The rest of the window shows the gaps without one.
        slots = res.get("gap_slots", [])
        near = set()
        for u in upgrades:
            signalled = u.pop("signalled_ns")
            k = int((signalled - res["window_start_mono_ns"]) / 1e6 // GAP_SLOT_MS)
            mine = [slots[i] for i in (k, k + 1) if 0 <= i < len(slots)]
            near.update((k - 1, k, k + 1, k + 2))
            u["gap_p999_ms"] = max((x["p999_ms"] for x in mine), default=None)
            u["gap_max_ms"] = max((x["max_ms"] for x in mine), default=None)
            if probed is not None:
                pslots = probed.get("gap_slots", [])
                pk = int((signalled - probed["window_start_mono_ns"]) / 1e6 // GAP_SLOT_MS)
                u["probe_gap_max_ms"] = max((pslots[i]["max_ms"] for i in (pk, pk + 1)
                                             if 0 <= i < len(pslots)), default=None)
        quiet = [x for i, x in enumerate(slots) if i not in near]
        between = {"slots": len(quiet),
                   "gap_p999_ms_median": statistics.median(x["p999_ms"] for x in quiet)
                   if quiet else None,
                   "gap_max_ms": max((x["max_ms"] for x in quiet), default=None)}
        echo.p.send_signal(signal.SIGTERM)
        echo.p.wait(timeout=10)
        seen = json.loads(echo.read_out().splitlines()[-1])
        sent = max(res["sent"], 1)
        return {"proxies": proxies, "clients": clients, "rate_hz": args.load_rate, "size": 100,
                "relay_cpus": sorted(relay_cpus) if relay_cpus else "all",
                "loadgen_cpus": sorted(gen_cpus) if gen_cpus else "all",
                "echo_cpus": sorted(echo_cpus) if echo_cpus else "all",
                # One loop per CPU the relay may run on: its default.
                "relay_loops": len(relay_cpus) if relay_cpus else os.cpu_count(),
                "upgrades": upgrades, "window_s": res["duration_s"], "sent": res["sent"],
                "lost": res["lost"], "lost_pct": round(100.0 * res["lost"] / sent, 4),
                "timeouts_total": res["timeouts_total"], "late_total": res["late_total"],
                "rtt_p50_us": res["p50_us"], "rtt_p99_us": res["p99_us"],
                "gap_p50_ms": res["gap_p50_ms"], "gap_p99_ms": res["gap_p99_ms"],
                "gap_p999_ms": res["gap_p999_ms"], "gap_max_ms": res["gap_max_ms"],
                "clients_answered_window": res["clients_answered_window"],
                "send_lag_p99_us": res["lag_p99_us"],
                "loadgen_thread_util_max": res["loadgen_thread_util_max"],
                "gap_slot_ms": GAP_SLOT_MS, "between_upgrades": between,
                "upstream": seen, "loadavg_before": LOADAVG_BEFORE[0],
                "loadavg_after": os.getloadavg()}
    finally:
        for g in (gen, probe):
            if g is not None:
                g.kill()
                g.wait()
        if current is not None and procs and current != procs[-1].pid:
            os.kill(current, signal.SIGKILL)
            os.waitpid(current, 0)
        for p in reversed(procs):
            p.stop()


LOADAVG_BEFORE = [None]
GAP_SLOT_MS = 500


def run_upgrade_load(args):
    LOADAVG_BEFORE[0] = os.getloadavg()
    tmp = tempfile.mkdtemp(prefix="zelvar-upload-")
    try:
        row = measure_upgrade_load(args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    log(json.dumps(row))
    return row


def run_spread(args):
    """1,000 proxies x 10 clients against one proxy x 10,000 clients."""
    relay_cpus, other_cpus = run_bench.split_cpus(not args.no_pin)
    rows = []
    for proxies, per in ((1, args.spread_clients), (args.spread_proxies,
                                                    args.spread_clients // args.spread_proxies)):
        tmp = tempfile.mkdtemp(prefix="zelvar-spread-")
        procs = []
        try:
            peer = Proc([os.path.join(args.bin, "zelvar-peer")] + run_bench.PEER_ARGS, tmp,
                        "peer", other_cpus)
            procs.append(peer)
            peer_port = int(peer.wait_for_output("listening on ", 10).rsplit(":", 1)[1])
            z, lo = start_block_relay(args, tmp, proxies, peer_port, relay_cpus, quiet=True)
            procs.append(z)
            wait_listening(range(lo, lo + proxies), z, 60)
            argv = [os.path.join(args.bin, "zelvar-loadgen"), "--target", "127.0.0.1:%d" % lo,
                    "--ports", str(proxies), "--clients", str(args.spread_clients),
                    "--window", "1", "--size", "64", "--warmup", str(args.spread_warmup),
                    "--duration", str(args.duration), "--timeout", "500",
                    "--pid", "relay:%d" % z.pid, "--pid", "upstream:%d" % peer.pid]
            r = subprocess.run(argv, capture_output=True, text=True, timeout=300,
                               preexec_fn=run_bench.pin_to(other_cpus))
            if r.returncode not in (0, 3):
                raise RuntimeError("zelvar-loadgen failed: %s" % r.stderr)
            res = json.loads(r.stdout)
            relay = res["procs"]["relay"]
            rt = max(res["round_trips"], 1)
            row = {"scenario": "%d proxies x %d clients" % (proxies, per),
                   "rtt_per_s": round(res["rtt_per_s"]),
                   "relay_cpu_us_per_rt": round(1e6 * relay["cpu_s"] / rt, 2),
                   "p99_us": round(res["p99_us"]), "lost": res["lost"],
                   "relay_rss_mib": round(relay.get("rss_kib", 0) / 1024, 1)}
            log(json.dumps(row))
            rows.append(row)
        finally:
            for p in reversed(procs):
                p.stop()
            shutil.rmtree(tmp, ignore_errors=True)
    if len(rows) == 2:
        rows[1]["cpu_vs_one_proxy"] = round(rows[1]["relay_cpu_us_per_rt"] /
                                            rows[0]["relay_cpu_us_per_rt"], 3)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", default="all", choices=["all", "load", "spread", "upgrade",
                                                             "upgrade-load"])
    ap.add_argument("--bin", default=os.path.join(run_bench.ROOT, "build-bench", "bin"))
    ap.add_argument("--proxies", default="10000", help="comma-separated proxy counts")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of idle CPU sampling")
    ap.add_argument("--cycles", type=int, default=500, help="POST + DELETE pairs timed")
    ap.add_argument("--no-nginx", action="store_true")
    ap.add_argument("--spread-proxies", type=int, default=1000)
    ap.add_argument("--spread-clients", type=int, default=10000)
    ap.add_argument("--spread-warmup", type=float, default=6.0)
    ap.add_argument("--duration", type=float, default=5.0)
    ap.add_argument("--no-pin", action="store_true")
    ap.add_argument("--sessions", type=int, default=0,
                    help="upgrade: clients holding a session across it (0: idle proxies)")
    ap.add_argument("--load-proxies", type=int, default=1000)
    ap.add_argument("--load-clients", type=int, default=10000)
    ap.add_argument("--load-rate", type=float, default=60)
    ap.add_argument("--load-warmup", type=float, default=4.0)
    ap.add_argument("--load-duration", type=float, default=36.0)
    ap.add_argument("--upgrades", type=int, default=5)
    ap.add_argument("--probe-rate", type=float, default=0,
                    help="upgrade-load: 8 probe clients at this rate beside the load, on the "
                         "generator's CPUs (0, the default: none)")
    ap.add_argument("--loadgen-threads", type=int, default=4)
    ap.add_argument("--relay-cpus", type=int, default=8,
                    help="upgrade-load: CPUs of the relay (0: no pinning); the load generator "
                         "takes the next --loadgen-threads, the echo the rest")
    ap.add_argument("--echo-threads", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(run_bench.RESULTS, "scale.json"))
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)  # the processes run in directories of their own
    run_bench.raise_file_limit()
    result = {"when": time.strftime("%Y-%m-%d %H:%M:%S"), "cpus": os.cpu_count()}
    if args.command in ("all", "load"):
        result["load"] = run_load(args)
    if args.command in ("all", "spread"):
        result["spread"] = run_spread(args)
    if args.command in ("all", "upgrade"):
        result["upgrade"] = run_upgrade(args)
    if args.command == "upgrade-load":
        result["upgrade_load"] = run_upgrade_load(args)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
