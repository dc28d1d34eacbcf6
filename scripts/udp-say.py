#!/usr/bin/env python3
"""Sends one datagram to a relay and prints the answer (a smoke test)."""
import socket
import sys

if len(sys.argv) != 4:
    sys.exit("usage: udp-say.py HOST PORT TEXT")
host, port, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.settimeout(3)
    s.sendto(text.encode(), (host, port))
    try:
        data, _ = s.recvfrom(65535)
    except socket.timeout:
        sys.exit("no answer within 3 s")
    print(data.decode(errors="replace"))
