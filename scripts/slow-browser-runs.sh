#!/usr/bin/env bash
# Runs one browser test program again and again as a slow machine would: three copies side by side on one core,
# beside a busy loop on the same core, each copy with the ten minutes CTest gives it, until a round fails or
# ROUNDS rounds have passed. Several programs can be run so at once, each on its own core.
#
#   scripts/slow-browser-runs.sh BUILD_DIR TEST CORE [ROUNDS] [LOG_DIR]
#
# TEST is a CTest entry of a browser program (ui_pages, ui_screens, ...); its command and environment are taken
# from CTest itself. Every copy's output is kept in LOG_DIR (default /tmp/slow-runs/TEST-CORE), a line per round
# in its summary.txt. Exits 0 once ROUNDS rounds in a row passed, 1 at the first round with a failing or held copy
# (with KEEP_GOING=1: after all ROUNDS rounds, 1 when any failed).
set -euo pipefail

build_dir=${1:?build folder}
test_name=${2:?CTest entry}
core=${3:?core}
rounds=${4:-10}
log_dir=${5:-/tmp/slow-runs/${test_name}-${core}}
copies=3
limit=600

mkdir -p "$log_dir"
spec=$(ctest --test-dir "$build_dir" --show-only=json-v1 -R "^${test_name}\$")
mapfile -t command < <(jq -r '.tests[0].command[]' <<<"$spec")
mapfile -t environment < <(jq -r '.tests[0].properties[] | select(.name == "ENVIRONMENT") | .value[]' <<<"$spec")
[[ ${#command[@]} -gt 0 ]] || { echo "no CTest entry named $test_name in $build_dir" >&2; exit 2; }

# The busy loop stays in this script's session: the kernel shares a core evenly between sessions, so a loop in
# a session of its own would take half the core whatever ran beside it.
taskset -c "$core" bash -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT

# Each copy runs in a process group of its own (job control), so that a held copy is ended with its application
# and stand-in worker; Chromium, in a group of its own, is closed by Playwright when node is told to end.
set -m
for ((round = 1; round <= rounds; round++)); do
    pids=()
    for ((copy = 1; copy <= copies; copy++)); do
        log="$log_dir/round${round}-copy${copy}.log"
        (
            cd "$build_dir"
            exec env "${environment[@]}" taskset -c "$core" "${command[@]}"
        ) >"$log" 2>&1 &
        pids+=("$!")
    done
    started=$(date +%s)
    results=()
    for pid in "${pids[@]}"; do
        while kill -0 "$pid" 2>/dev/null && (($(date +%s) - started < limit)); do sleep 2; done
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM -- "-$pid" 2>/dev/null || true
            sleep 10
            kill -KILL -- "-$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            results+=("held")
        elif wait "$pid"; then
            results+=("pass")
        else
            results+=("fail")
        fi
    done
    seconds=$(($(date +%s) - started))
    echo "round $round: ${results[*]} in ${seconds} s ($(date -u +%H:%M:%S) UTC)" | tee -a "$log_dir/summary.txt"
    if [[ " ${results[*]} " != *" pass pass pass "* ]]; then
        failed=1
        [[ ${KEEP_GOING:-0} == 1 ]] || exit 1
    fi
done
exit "${failed:-0}"
