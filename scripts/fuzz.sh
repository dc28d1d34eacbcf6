#!/usr/bin/env bash
# Builds every libFuzzer target with clang (address and undefined-behaviour
# sanitizers, libraries instrumented for coverage) and runs each one for a
# bounded time. Fails on the first crash, leak or sanitizer report.
#
#   scripts/fuzz.sh [SECONDS]        seconds per target, default 20
#
# BUILD_DIR (default build-fuzz) and FUZZ_JOBS (default 2) may be set. The
# corpus grown by each run is kept in $BUILD_DIR/fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-20}
SECONDS_PER_TARGET=${SECONDS_PER_TARGET#-max_total_time=}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${FUZZ_JOBS:-2}

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAR_FUZZ=ON -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF \
  -DZELVAR_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
# Start from an empty bin directory so that a target no longer built is not run.
rm -rf "$BUILD_DIR/fuzz/bin"
mkdir -p "$BUILD_DIR/fuzz/bin"
cmake --build "$BUILD_DIR" --target zelvar_fuzz_all -j "$JOBS"

shopt -s nullglob
targets=("$BUILD_DIR"/fuzz/bin/*)
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets were built" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$BUILD_DIR/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  if [[ -d "fuzz/corpus/$name" ]]; then seeds=("fuzz/corpus/$name"); fi
  echo "fuzz.sh: running $name for ${SECONDS_PER_TARGET}s"
  "$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$BUILD_DIR/fuzz/$name-" \
    "$corpus" "${seeds[@]}"
done
echo "fuzz.sh: all ${#targets[@]} targets ran clean"
