#!/usr/bin/env bash
# What the per-proxy counters cost: the relay built with counting on and
# off (-DZELVAR_COUNTING=ON/OFF), run alternately on the rows where a cost
# per datagram would show most (64 B x 64 clients x window 16, and 10,000
# clients on one proxy), then the medians of both side by side.
#
#   bash scripts/bench-counting.sh [rounds]    (default 2 rounds of ON, OFF)
#
# Results: bench/results/counting/ (one CSV per run) and the table printed
# at the end. Every process is started and ended by bench/run_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-2}
bash scripts/install-deps.sh
for mode in ON OFF; do
  dir="build-bench-counting-$mode"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF \
    -DZELVAR_COUNTING="$mode" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target zelvar zelvar-peer zelvar-loadgen zelvar-echo
done
out=bench/results/counting
mkdir -p "$out"
rm -f "$out"/counting-*.csv
for round in $(seq 1 "$ROUNDS"); do
  for mode in ON OFF; do
    echo "==== round $round, counting $mode ====" >&2
    python3 bench/run_bench.py --bin "build-bench-counting-$mode/bin" --out "$out" \
      --name "counting-$mode-$round" --scenarios zelvar --sizes 64 --clients 64 --windows 16
  done
done
echo "load: $(uptime)"
python3 - "$out" <<'PY'
import csv, glob, os, statistics, sys
rows = {}
for path in glob.glob(os.path.join(sys.argv[1], "counting-*.csv")):
    mode = os.path.basename(path).split("-")[1]
    for r in csv.DictReader(open(path)):
        if r["scenario"] != "zelvar":
            continue
        key = (int(r["clients"]), int(r["window"]))
        rows.setdefault((key, mode), []).append(r)
print("| clients | window | counting | rt/s | relay CPU µs/rt | rounds |")
print("|---|---|---|---|---|---|")
for key in sorted({k for k, _ in rows}):
    for mode in ("ON", "OFF"):
        rs = rows.get((key, mode), [])
        if not rs:
            continue
        rps = statistics.median(float(r["rtt_per_s"]) for r in rs)
        cpu = statistics.median(float(r["relay_cpu_us_per_rt"]) for r in rs)
        print(f"| {key[0]:,} | {key[1]} | {mode.lower()} | {rps:,.0f} | {cpu:.2f} | {len(rs)} |")
PY
