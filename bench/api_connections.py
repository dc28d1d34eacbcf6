#!/usr/bin/env python3
"""Measures the management API while many connections are held open on it.

Starts `zelvar start --api` on loopback and, for each scenario, opens N
connections to the API that send nothing (idle) or half a request line
(half), then times fresh GET /healthcheck requests and a POST + DELETE of a
proxy while they are held, closes them, and checks that the process's
threads and descriptors return to where they were. The "evict" scenario
runs zelvar with a descriptor limit that leaves the API fewer connections
than N, so that the oldest idle ones are closed to make room. With
--timeouts it also measures when a silent connection and one that sends a
byte every 10 s without completing its head are closed (about a minute).

Standard library only; loopback only. Every process this script starts is
ended by its pid.

  python3 bench/api_connections.py --bin build/bin [--connections 5000]
      [--timeouts] [--out bench/results/api-connections.md]
"""

import argparse
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KEYS = {
    "aesKey": "MDEyMzQ1Njc4OWFiY2RlZg==",
    "aesIV": "ZmVkY2JhOTg3NjU0MzIxMA==",
    "crcKey": "a2V5",
    "crcMagic": "EjRWeA==",
    "udprandkey": "cmFuZA==",
}
HALF_REQUEST_LINE = b"GET /healthcheck HT"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_own_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def request(port, method, target, body=b"", content_type=None, timeout=10.0):
    """One request on a fresh connection; (status, body, seconds)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        head = f"{method} {target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
        if content_type:
            head += f"Content-Type: {content_type}\r\n"
        head += f"Content-Length: {len(body)}\r\n\r\n"
        s.sendall(head.encode() + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    elapsed = time.monotonic() - start
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, data.partition(b"\r\n\r\n")[2], elapsed


def proc_figures(pid):
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"threads": threads, "fds": len(os.listdir(f"/proc/{pid}/fd")), "rss_kib": rss}


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Zelvar:
    def __init__(self, binary, workdir, nofile=None):
        self.port = free_port(socket.SOCK_STREAM)
        watch = os.path.join(workdir, "watch.env")
        with open(watch, "w") as f:
            f.write("roomId=bench\n")
        config = os.path.join(workdir, "config")
        os.makedirs(config, exist_ok=True)

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen(
            [binary, "start", "--api", "-q", "-b", "127.0.0.1", "-p", str(self.port),
             "-c", config, "-w", watch],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=limit)
        if not wait_for(self.answers, 10):
            self.stop()
            raise RuntimeError("zelvar's API did not answer")

    def answers(self):
        try:
            return request(self.port, "GET", "/healthcheck", timeout=1)[0] == 200
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def wait_settled(pid, fds, timeout=10):
    """Until the process holds `fds` descriptors, or their number stops changing."""
    deadline = time.monotonic() + timeout
    last, stable_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now_fds = proc_figures(pid)["fds"]
        if now_fds >= fds:
            return
        if now_fds != last:
            last, stable_since = now_fds, time.monotonic()
        elif time.monotonic() - stable_since > 1:
            return
        time.sleep(0.05)


def open_connections(port, count, payload):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if payload:
            s.sendall(payload)
        conns.append(s)
    return conns


def closed_by_server(conns):
    """How many of the held connections the server has closed."""
    closed = 0
    for s in conns:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed


def run_scenario(z, name, count, payload, probes):
    before = proc_figures(z.proc.pid)
    conns = open_connections(z.port, count, payload)
    wait_settled(z.proc.pid, before["fds"] + count)
    held = proc_figures(z.proc.pid)

    latencies = []
    for _ in range(probes):
        status, body, seconds = request(z.port, "GET", "/healthcheck")
        if status != 200 or body != b"OK":
            raise RuntimeError(f"{name}: healthcheck answered {status} {body!r}")
        latencies.append(seconds)

    bind_port = free_port(socket.SOCK_DGRAM)
    definition = dict(bindPort=bind_port, upstreamAddress="127.0.0.1", upstreamPort=9,
                      name="bench", **KEYS)
    post_status, _, post_s = request(z.port, "POST", "/proxy", json.dumps(definition).encode(),
                                     "application/json")
    delete_status, _, delete_s = request(z.port, "DELETE", f"/proxy/{bind_port}")

    closed = closed_by_server(conns)
    for s in conns:
        s.close()
    returned = wait_for(lambda: proc_figures(z.proc.pid)["fds"] <= before["fds"], 15)
    after = proc_figures(z.proc.pid)
    return {
        "scenario": name,
        "connections": count,
        "closed_by_server": closed,
        "health_p50_ms": statistics.median(latencies) * 1000,
        "health_max_ms": max(latencies) * 1000,
        "post": post_status,
        "post_ms": post_s * 1000,
        "delete": delete_status,
        "delete_ms": delete_s * 1000,
        "threads": f"{before['threads']} / {held['threads']} / {after['threads']}",
        "fds": f"{before['fds']} / {held['fds']} / {after['fds']}",
        "rss_kib": f"{before['rss_kib']} / {held['rss_kib']} / {after['rss_kib']}",
        "returned": returned and after["threads"] == before["threads"],
    }


def measure_timeouts(z):
    """Seconds until a silent connection and a byte-every-10-s dribbler are closed."""
    silent = socket.create_connection(("127.0.0.1", z.port), timeout=10)
    dribbler = socket.create_connection(("127.0.0.1", z.port), timeout=10)
    start = time.monotonic()
    head = b"GET /healthcheck HTTP/1.1\r\nX-Slow: " + b"a" * 100
    closed = {}
    sent = 0
    next_byte = start
    while len(closed) < 2 and time.monotonic() - start < 120:
        now = time.monotonic()
        if "dribbler" not in closed and now >= next_byte:
            try:
                dribbler.sendall(head[sent:sent + 1])
                sent += 1
            except OSError:
                closed["dribbler"] = now - start
            next_byte += 10
        for name, s in (("silent", silent), ("dribbler", dribbler)):
            if name in closed:
                continue
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed[name] = now - start
            except BlockingIOError:
                pass
            except OSError:
                closed[name] = now - start
        time.sleep(0.1)
    silent.close()
    dribbler.close()
    return closed


def markdown(rows):
    out = ["| scenario | held | closed by server | healthcheck p50 / max ms | POST | DELETE "
           "| threads before / held / after | fds before / held / after | RSS KiB before / held / after |",
           "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append(
            f"| {r['scenario']} | {r['connections']} | {r['closed_by_server']} "
            f"| {r['health_p50_ms']:.1f} / {r['health_max_ms']:.1f} "
            f"| {r['post']} ({r['post_ms']:.1f} ms) | {r['delete']} ({r['delete_ms']:.1f} ms) "
            f"| {r['threads']} | {r['fds']} | {r['rss_kib']} |")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default="build/bin", help="directory holding zelvar")
    parser.add_argument("--connections", type=int, default=5000)
    parser.add_argument("--probes", type=int, default=20, help="health checks per scenario")
    parser.add_argument("--evict-nofile", type=int, default=8192,
                        help="descriptor limit of zelvar in the evict scenario (0: skip it)")
    parser.add_argument("--timeouts", action="store_true",
                        help="also measure when silent and slow connections are closed")
    parser.add_argument("--out", help="write the Markdown table here too")
    args = parser.parse_args()

    binary = os.path.join(args.bin, "zelvar")
    hard = raise_own_limit()
    if hard != resource.RLIM_INFINITY and hard < args.connections + 256:
        sys.exit(f"the descriptor limit ({hard}) is too low for {args.connections} connections")

    rows = []
    timeouts = None
    with tempfile.TemporaryDirectory() as workdir:
        z = Zelvar(binary, workdir)
        try:
            log(f"zelvar pid {z.proc.pid}, API port {z.port}")
            for name, payload in (("idle", b""), ("half", HALF_REQUEST_LINE)):
                log(f"scenario {name}: {args.connections} connections")
                rows.append(run_scenario(z, name, args.connections, payload, args.probes))
            if args.timeouts:
                log("timeouts: about a minute")
                timeouts = measure_timeouts(z)
        finally:
            z.stop()
        if args.evict_nofile:
            z = Zelvar(binary, workdir, nofile=args.evict_nofile)
            try:
                log(f"scenario evict: descriptor limit {args.evict_nofile}")
                rows.append(run_scenario(z, f"idle, nofile {args.evict_nofile}",
                                         args.connections, b"", args.probes))
            finally:
                z.stop()

    table = markdown(rows)
    print(table)
    if timeouts is not None:
        print("\nclosed after (s): " + ", ".join(f"{k} {v:.1f}" for k, v in sorted(timeouts.items())))
    if args.out:
        with open(args.out, "w") as f:
            f.write(table + "\n")
            if timeouts is not None:
                f.write("\nclosed after (s): " +
                        ", ".join(f"{k} {v:.1f}" for k, v in sorted(timeouts.items())) + "\n")
    failed = [r["scenario"] for r in rows
              if r["post"] != 201 or r["delete"] != 200 or not r["returned"]]
    if failed:
        sys.exit(f"failed: {', '.join(failed)}")


if __name__ == "__main__":
    main()
