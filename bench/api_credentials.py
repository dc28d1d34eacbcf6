#!/usr/bin/env python3
"""What the management API's credentials cost, on loopback.

  pairs      POST /proxy + DELETE /proxy/<port> pairs on one keep-alive
             connection, with no credentials, with a bearer token, over
             HTTPS and over HTTPS with a token; the relays run one after
             another in rounds (A B C D A B C D ...) so that a drift of the
             machine falls on all alike. p50 and p99 per configuration.
  handshake  GET /healthcheck on a new connection each time (TCP, or TCP
             and the TLS handshake), and on one kept-alive connection, for
             plain HTTP, TLS 1.3 and TLS 1.2.

Certificates are made in a temporary directory with the openssl command
(ECDSA P-256). Standard library only; every process this script starts is
ended by its pid.
"""

import argparse
import http.client
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402
from run_bench import Proc, log  # noqa: E402
from scale_bench import (LOAD_IP, api_request, definition, free_ports,  # noqa: E402
                         free_tcp_port, percentile, write_watch)

TOKEN = "bench-token-0123456789abcdef"


def make_certificates(tmp):
    def run(*argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", f"{tmp}/ca.key", "-out", f"{tmp}/ca.pem",
        "-days", "2", "-subj", "/CN=bench-ca")
    run("req", *ec, "-keyout", f"{tmp}/server.key", "-out", f"{tmp}/server.csr",
        "-subj", "/CN=" + LOAD_IP)
    with open(f"{tmp}/server.ext", "w") as f:
        f.write("subjectAltName=IP:%s\n" % LOAD_IP)
    run("x509", "-req", "-in", f"{tmp}/server.csr", "-CA", f"{tmp}/ca.pem", "-CAkey",
        f"{tmp}/ca.key", "-CAcreateserial", "-out", f"{tmp}/server.pem", "-days", "2",
        "-extfile", f"{tmp}/server.ext")


CONFIGS = {
    "plain": {"token": False, "tls": False},
    "token": {"token": True, "tls": False},
    "tls": {"token": False, "tls": True},
    "tls+token": {"token": True, "tls": True},
}


class Relay:
    def __init__(self, args, tmp, name, token, tls):
        self.port = free_tcp_port()
        self.tls = tls
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZELVAR_API_")}
        if token:
            path = os.path.join(tmp, "token")
            with open(path, "w") as f:
                f.write(TOKEN + "\n")
            env["ZELVAR_API_TOKEN_FILE"] = path
        if tls:
            env["ZELVAR_API_TLS_CERT"] = os.path.join(tmp, "server.pem")
            env["ZELVAR_API_TLS_KEY"] = os.path.join(tmp, "server.key")
        config = os.path.join(tmp, "config-" + name)
        os.makedirs(config, exist_ok=True)
        self.headers = {"Authorization": "Bearer " + TOKEN} if token else {}
        self.proc = Proc([os.path.join(args.bin, "zelvar"), "start", "-b", LOAD_IP,
                          "--api", "-p", str(self.port), "-c", config, "-w", write_watch(tmp)],
                         tmp, "zelvar-" + name, env=env)
        self.proc.wait_for_output("api started!", 10)
        self.cafile = os.path.join(tmp, "ca.pem")
        self.contexts = {}  # made once: a context costs more than a handshake

    def connect(self, tls_version=None):
        if not self.tls:
            return http.client.HTTPConnection(LOAD_IP, self.port, timeout=30)
        context = self.contexts.get(tls_version)
        if context is None:
            context = ssl.create_default_context(cafile=self.cafile)
            if tls_version is not None:
                context.minimum_version = context.maximum_version = tls_version
            self.contexts[tls_version] = context
        return http.client.HTTPSConnection(LOAD_IP, self.port, timeout=30, context=context)

    def stop(self):
        self.proc.stop()


def run_pairs(args, tmp):
    relays = {name: Relay(args, tmp, name, **c) for name, c in CONFIGS.items()}
    try:
        # Each configuration has a block of ports of its own, used again
        # every round (a removal frees its port).
        ports = free_ports(args.pairs * len(relays))
        blocks = {name: ports[i * args.pairs:(i + 1) * args.pairs]
                  for i, name in enumerate(relays)}
        times = {name: [] for name in relays}
        conns = {name: r.connect() for name, r in relays.items()}
        names = list(relays)
        for round_ in range(args.rounds):
            # Each round starts with another configuration.
            for name in names[round_ % len(names):] + names[:round_ % len(names)]:
                relay, conn = relays[name], conns[name]
                for port in blocks[name]:
                    s1, d1 = api_request(conn, "POST", "/proxy", json.dumps(definition(port)),
                                         relay.headers)
                    s2, d2 = api_request(conn, "DELETE", "/proxy/%d" % port,
                                         headers=relay.headers)
                    if (s1, s2) != (201, 200):
                        raise RuntimeError("%s: POST/DELETE %d: %d %d" % (name, port, s1, s2))
                    times[name].append(d1 + d2)
        rows = []
        for name, t in times.items():
            rows.append({"config": name, "pairs": len(t),
                         "p50_ms": round(1000 * statistics.median(t), 3),
                         "p99_ms": round(1000 * percentile(t, 0.99), 3)})
        return rows
    finally:
        for r in relays.values():
            r.stop()


def run_handshake(args, tmp):
    plain = Relay(args, tmp, "hs-plain", token=False, tls=False)
    tls = Relay(args, tmp, "hs-tls", token=False, tls=True)
    rows = []
    try:
        cases = [("plain HTTP", plain, None), ("TLS 1.3", tls, ssl.TLSVersion.TLSv1_3),
                 ("TLS 1.2", tls, ssl.TLSVersion.TLSv1_2)]
        fresh = {label: [] for label, _, _ in cases}
        kept = {label: [] for label, _, _ in cases}
        for _ in range(args.rounds):
            for label, relay, version in cases:
                for _ in range(args.requests):
                    conn = relay.connect(version)
                    t0 = time.perf_counter()
                    conn.request("GET", "/healthcheck")
                    conn.getresponse().read()
                    fresh[label].append(time.perf_counter() - t0)
                    conn.close()
                conn = relay.connect(version)
                for _ in range(args.requests):
                    status, dt = api_request(conn, "GET", "/healthcheck")
                    kept[label].append(dt)
                conn.close()
        for label, _, _ in cases:
            f, k = fresh[label], kept[label]
            rows.append({"client": label, "requests": len(f),
                         "new_connection_p50_ms": round(1000 * statistics.median(f), 3),
                         "new_connection_p99_ms": round(1000 * percentile(f, 0.99), 3),
                         "kept_alive_p50_ms": round(1000 * statistics.median(k), 3),
                         "kept_alive_p99_ms": round(1000 * percentile(k, 0.99), 3)})
        return rows
    finally:
        plain.stop()
        tls.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", default="all", choices=["all", "pairs", "handshake"])
    ap.add_argument("--bin", default=os.path.join(run_bench.ROOT, "build-bench", "bin"))
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--pairs", type=int, default=500, help="POST + DELETE pairs per round")
    ap.add_argument("--requests", type=int, default=500, help="health checks per round")
    ap.add_argument("--out", default=os.path.join(run_bench.RESULTS, "api-credentials.json"))
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="zelvar-api-cred-")
    result = {"when": time.strftime("%Y-%m-%d %H:%M:%S"), "cpus": os.cpu_count()}
    try:
        make_certificates(tmp)
        if args.command in ("all", "pairs"):
            result["pairs"] = run_pairs(args, tmp)
            log(json.dumps(result["pairs"]))
        if args.command in ("all", "handshake"):
            result["handshake"] = run_handshake(args, tmp)
            log(json.dumps(result["handshake"]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
