#!/usr/bin/env bash
# Builds the application and the benchmark programs in Release (build/bench), runs them and prints one table:
# figure, Zolta, baseline, ratio, target. No figure fails the script: machines are shared and noisy; only a
# program that cannot run does.
#
#   scripts/bench.sh                 the full run (several minutes)
#   scripts/bench.sh --quick         each figure briefly, under two minutes in all
#   scripts/bench.sh --build-dir DIR use the programs of an existing build tree instead of building (CI runs the
#                                    quick figures on its test build this way; sanitized figures are slow and
#                                    only show that the programs still work)
# The build honours CMAKE_BUILD_PARALLEL_LEVEL (for example 3 on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
build_dir=""
while (($#)); do
    case "$1" in
        --quick) quick=(--quick) ;;
        --build-dir)
            build_dir="${2:?--build-dir needs a folder}"
            shift
            ;;
        *)
            echo "usage: scripts/bench.sh [--quick] [--build-dir DIR]" >&2
            exit 2
            ;;
    esac
    shift
done

if [ -z "$build_dir" ]; then
    scripts/install-deps.sh
    build_dir=build/bench
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLTA_BUILD_TESTS=OFF -DZOLTA_BUILD_BENCH=ON >/dev/null
    cmake --build "$build_dir" --target zolta_bench
fi
build_dir="$(cd "$build_dir" && pwd)"
for program in bench_state_figures bench_queue_figures bench_app_figures bench_flow_figures \
    bench_document_figures bench_heavy_work_figures bench_admission_figures bench_slow_reader_figures \
    bench_gateway_stream_bench bench_bare_httplib_server; do
    if [ ! -x "$build_dir/bench/$program" ]; then
        echo "bench: $build_dir/bench/$program is missing; build the target zolta_bench first" >&2
        exit 1
    fi
done

# Sanitized programs (a test build) must not stop on the leaks of the processes they kill on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
sanitized="$(sed -n 's/^ZOLTA_SANITIZE:BOOL=//p' "$build_dir/CMakeCache.txt")"
load_tests_only="$(sed -n 's/^ZOLTA_LOAD_TESTS_ONLY:BOOL=//p' "$build_dir/CMakeCache.txt")"
# Sanitized programs, and those of the load tests' build (scripts/test.sh runs them there beside the
# ThreadSanitizer suites), measure nothing worth comparing and only show that they still run, so there they run
# side by side: the application's figures mostly wait, and one after the other they kept a core idle for minutes.
side_by_side=0
# For the same reason their quick run there reads documents a quarter as large (--smoke), which still goes
# through every figure's code.
sized=("${quick[@]}")
if [ "$sanitized" = ON ] || [ "$load_tests_only" = ON ]; then
    side_by_side=1
    ((${#quick[@]})) && sized=(--smoke)
fi

rows="$(mktemp)"
work="$(mktemp -d)"
trap 'rm -rf "$rows" "$work"' EXIT
names=()
# Runs a program into a slot of its own: its figures, its error output and its exit status.
run_into() {
    local slot="$1"
    shift
    if "$@" >"$slot.rows" 2>"$slot.log"; then
        echo 0 >"$slot.status"
    else
        echo "$?" >"$slot.status"
    fi
}
run() {
    local name="$1"
    shift
    local slot="$work/${#names[@]}"
    names+=("$name")
    echo "bench: running $name" >&2
    if ((side_by_side)); then
        run_into "$slot" "$@" &
    else
        run_into "$slot" "$@"
    fi
}
run state "$build_dir/bench/bench_state_figures" "${quick[@]}"
run queue "$build_dir/bench/bench_queue_figures" "${sized[@]}" --build-dir "$build_dir"
run app "$build_dir/bench/bench_app_figures" "${sized[@]}" --build-dir "$build_dir"
run flows "$build_dir/bench/bench_flow_figures" "${sized[@]}" --build-dir "$build_dir"
run documents "$build_dir/bench/bench_document_figures" "${sized[@]}" --build-dir "$build_dir"
run "heavy work" "$build_dir/bench/bench_heavy_work_figures" "${sized[@]}" --build-dir "$build_dir"
run admission "$build_dir/bench/bench_admission_figures" "${sized[@]}" --build-dir "$build_dir"
run "slow readers" "$build_dir/bench/bench_slow_reader_figures" "${sized[@]}" --build-dir "$build_dir"
run "gateway stream" "$build_dir/bench/bench_gateway_stream_bench" "${quick[@]}"
wait
status=0
for index in "${!names[@]}"; do
    slot="$work/$index"
    cat "$slot.rows" >>"$rows"
    if [ "$(cat "$slot.status")" != 0 ]; then
        echo "bench: ${names[$index]} failed; its output:" >&2
        cat "$slot.log" >&2
        status=1
    fi
done

echo
echo "Zolta benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')${quick:+, quick}"
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
    "$(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo), load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "build: ${build_type:-unknown}${sanitized:+, sanitizers $sanitized}, $build_dir"
echo
# A Markdown table, so that bench/README.md can keep a run as it was printed.
grep '^FIGURE' "$rows" | awk -F '\t' '
    BEGIN { print "| figure | Zolta | baseline | ratio | target | |"; print "|---|---|---|---|---|---|" }
    { printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }'
exit "$status"
