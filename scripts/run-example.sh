#!/usr/bin/env bash
# Builds zelvar and runs it on the example configuration (examples/config),
# with zelvar-peer on 127.0.0.1:7001 as the example upstream. Send datagrams
# to 127.0.0.1:7000 and they come back, relayed through the peer:
#   python3 scripts/udp-say.py 127.0.0.1 7000 hello
# Stop with Ctrl-C; changing roomId in examples/vexlorun.env also ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target zelvar zelvar-peer

# The peer takes the same key material as the example definition.
mapfile -t KEYS < <(python3 - <<'PY'
import json
d = json.load(open("examples/config/echo.json"))["proxyConfigs"][0]
for k in ("upstreamPort", "aesKey", "aesIV", "crcKey", "crcMagic", "udprandkey"):
    print(d[k])
PY
)
./build/bin/zelvar-peer --port "${KEYS[0]}" --aesKey "${KEYS[1]}" --aesIV "${KEYS[2]}" \
  --crcKey "${KEYS[3]}" --crcMagic "${KEYS[4]}" --udprandkey "${KEYS[5]}" &
PEER_PID=$!
trap 'kill "$PEER_PID" 2>/dev/null || true' EXIT

./build/bin/zelvar start --bind 127.0.0.1 --configPath examples/config \
  --watchfile examples/vexlorun.env --debug "$@"
