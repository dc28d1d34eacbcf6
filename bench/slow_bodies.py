#!/usr/bin/env python3
"""Measures what slow request bodies cost the management API.

Starts `zelvar start --api` on loopback, opens N connections that each send
a POST /proxy head announcing a 1 MiB body and all of that body but its last
64 bytes, and holds them. Reports the process's resident memory before and while
they are held, how many were refused at once (503) or closed, and, with
--wait, how many the server has closed once the body deadline (60 s) has
passed, a byte having been sent on each every --trickle seconds meanwhile.

Standard library only; loopback only. The process this script starts is
ended by its pid.

  python3 bench/slow_bodies.py --bin build/bin [--connections 60] [--wait]
"""

import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

BODY = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def health(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            return s.recv(64).split(b" ")[1] == b"200"
    except OSError:
        return False


def answered_or_closed(sock):
    """'503', 'closed', or None while the server says nothing."""
    r, _, _ = select.select([sock], [], [], 0)
    if not r:
        return None
    try:
        data = sock.recv(4096)
    except OSError:
        return "closed"
    if not data:
        return "closed"
    return data.split(b" ")[1].decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--connections", type=int, default=60)
    parser.add_argument("--wait", action="store_true", help="hold past the 60 s body deadline")
    parser.add_argument("--trickle", type=float, default=20.0, help="seconds between bytes")
    args = parser.parse_args()

    port = free_port()
    with tempfile.TemporaryDirectory() as d:
        watch = os.path.join(d, "watch.env")
        with open(watch, "w") as f:
            f.write("roomId=bench\n")
        os.mkdir(os.path.join(d, "config"))
        proc = subprocess.Popen(
            [os.path.join(args.bin, "zelvar"), "start", "--api", "-q", "-p", str(port), "-b",
             "127.0.0.1", "-c", os.path.join(d, "config"), "-w", watch],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if health(port):
                    break
                time.sleep(0.05)
            time.sleep(0.5)
            before = rss_kib(proc.pid)
            head = (f"POST /proxy HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {BODY}\r\n\r\n").encode()
            socks = []
            refused = 0
            for _ in range(args.connections):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(head)
                time.sleep(0.01)
                if answered_or_closed(s) is not None:
                    refused += 1
                    s.close()
                    continue
                try:
                    s.sendall(b"x" * (BODY - 64))
                except OSError:
                    refused += 1
                    s.close()
                    continue
                socks.append(s)
            time.sleep(2)
            held = rss_kib(proc.pid)
            ok = health(port)
            print(f"connections {args.connections}: held {len(socks)}, refused at once {refused}")
            print(f"RSS KiB before {before}, while held {held} (+{held - before}); "
                  f"healthcheck {'200' if ok else 'failed'}")
            if args.wait:
                start = time.monotonic()
                last_byte = start
                closed = set()
                while time.monotonic() - start < 65:
                    for i, s in enumerate(socks):
                        if i not in closed and answered_or_closed(s) is not None:
                            closed.add(i)
                    # Never silent for the idle timeout: only the body
                    # deadline can close them.
                    if time.monotonic() - last_byte >= args.trickle:
                        last_byte = time.monotonic()
                        for i, s in enumerate(socks):
                            if i not in closed:
                                try:
                                    s.send(b"y", socket.MSG_DONTWAIT)
                                except OSError:
                                    closed.add(i)
                    time.sleep(0.5)
                print(f"after 65 s: closed by the server {len(closed)} of {len(socks)}, "
                      f"RSS KiB {rss_kib(proc.pid)}")
            for s in socks:
                s.close()
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
