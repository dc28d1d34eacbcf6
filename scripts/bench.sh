#!/usr/bin/env bash
# The benchmark suite in one command: installs what it needs (nginx with its
# stream module as the reference proxy, gnuplot for the plot), builds the
# relay, its peer and the benchmark tools in Release, runs the micro-
# benchmarks and the loopback matrix, and writes bench/results/latest.{csv,md,png}.
#
#   bash scripts/bench.sh            full matrix (about 10-15 minutes on 2 cores)
#   bash scripts/bench.sh --quick    a small matrix to check the tooling
#   bash scripts/bench.sh profile    perf profile of zelvar and nginx under load
#   bash scripts/bench.sh plot       redraw the plot and table from latest.csv
#   bash scripts/bench.sh --cpus 1,2,4,8   the matrix with the relay on 1, 2, 4 and 8
#                                    CPUs beside nginx with as many workers
#   bash scripts/bench.sh dns        dnsperf through four paths to dnsmasq: direct,
#                                    nginx, zelvar + zelvar-peer --forward, ss-tunnel +
#                                    ss-server (about 3 minutes); bench/results/dns.md
# Further options go to bench/run_bench.py (see its --help), or after "dns"
# to bench/dns_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ " $* " == *" -h "* || " $* " == *" --help "* ]]; then
  [[ "${1:-}" == "dns" ]] && exec python3 bench/dns_bench.py --help
  exec python3 bench/run_bench.py --help
fi
bash scripts/install-deps.sh --bench
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" \
  --target zelvar zelvar-peer zelvar-loadgen zelvar-echo zelvar-micro
mkdir -p bench/results

if [[ "${1:-}" == "dns" ]]; then
  shift
  exec python3 bench/dns_bench.py --bin "$BUILD_DIR/bin" "$@"
fi

if [[ "${1:-}" != "profile" && "${1:-}" != "plot" ]]; then
  echo "==== micro-benchmarks ====" >&2
  min_time=0.5
  micro_out=bench/results/micro.json
  if [[ " $* " == *" --quick "* ]]; then
    min_time=0.05
    micro_out=bench/results/tmp/micro.json
    mkdir -p bench/results/tmp
  fi
  "$BUILD_DIR/bin/zelvar-micro" --benchmark_min_time="$min_time" \
    --benchmark_out="$micro_out" --benchmark_out_format=json
fi

echo "==== loopback scenarios ====" >&2
python3 bench/run_bench.py --bin "$BUILD_DIR/bin" "$@"
