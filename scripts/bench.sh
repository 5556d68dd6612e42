#!/usr/bin/env bash
# Builds the benchmark programs of bench/ without sanitizers (Release) and runs each one; every program prints
# its figures beside their baselines measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLTA_SANITIZE=OFF >/dev/null
cmake --build build/bench --target zolta_standins $(cd bench && ls *.cpp 2>/dev/null | sed 's/\.cpp$//; s/^/bench_/')
for program in build/bench/bench/bench_*; do
    [ -x "$program" ] || continue
    echo "== $(basename "$program")"
    "$program"
done
