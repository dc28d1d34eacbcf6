#!/usr/bin/env bash
# Clang's thread-safety analysis (-Wthread-safety, as errors) over every
# translation unit of the project. The analysis runs in the compiler's front
# end, so each unit is only parsed and checked (-fsyntax-only): no code is
# generated and nothing is linked, a fraction of a full build's time.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-clang}

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG= -DZELVAR_WERROR=ON -DZELVAR_BENCH=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

python3 - "$BUILD/compile_commands.json" "$(nproc)" <<'PY'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

units, jobs = json.load(open(sys.argv[1])), int(sys.argv[2])

def check(unit):
    args = shlex.split(unit["command"]) if "command" in unit else list(unit["arguments"])
    # Drop the output file: nothing is written.
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    args.append("-fsyntax-only")
    done = subprocess.run(args, cwd=unit["directory"], capture_output=True, text=True)
    return unit["file"], done.returncode, done.stdout + done.stderr

failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, rc, output in pool.map(check, units):
        if output:
            print(output, end="")
        if rc != 0:
            failed += 1
            print(f"thread-safety-check: FAILED: {name}", file=sys.stderr)
print(f"thread-safety-check: {len(units)} units checked, {failed} failed")
sys.exit(1 if failed else 0)
PY
