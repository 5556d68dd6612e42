#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build/fuzz and runs each for N seconds (60 unless
# told), one after the other. Exits non-zero when any target finds a crash, a leak, undefined behaviour or a
# broken property. The input behind each finding is left in build/fuzz/findings/<target>/: once the fault is
# fixed, keep it in tests/fuzz/<target>/corpus/ so that the test run replays it.
#
#   scripts/fuzz.sh [--seconds N] [target ...]
#
# Inputs that reach new code are kept between runs in build/fuzz/corpus/<target>/. ZOLTA_FUZZ_JOBS sets the build's
# parallelism (3 unless told).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
}

seconds=60
targets=()
while (($#)); do
    case "$1" in
    --seconds)
        seconds="${2:?--seconds needs a number}"
        shift 2
        ;;
    --seconds=*)
        seconds="${1#--seconds=}"
        shift
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    -*)
        echo "unknown option: $1" >&2
        usage >&2
        exit 2
        ;;
    *)
        targets+=("$1")
        shift
        ;;
    esac
done
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "--seconds needs a whole number of seconds, got: $seconds" >&2
    exit 2
fi

# Debian's clang 19 is the first whose C++23 mode gives libstdc++'s std::expected, which the application uses
# everywhere; its runtime package carries libFuzzer.
clang_version=19
scripts/install-deps.sh
missing=()
for package in "clang-$clang_version" "libclang-rt-$clang_version-dev"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]})); then
    run_as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        run_as_root=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${run_as_root[@]}" apt-get update -qq
    "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="clang-$clang_version" -DCMAKE_CXX_COMPILER="clang++-$clang_version" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DZOLTA_FUZZ=ON -DZOLTA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zolta_fuzzers -j "${ZOLTA_FUZZ_JOBS:-3}"

if ((${#targets[@]} == 0)); then
    for folder in tests/fuzz/*/; do
        name="$(basename "$folder")"
        [ -f "$folder/${name}_fuzz.cpp" ] && targets+=("$name")
    done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
printf '%-20s %-8s %12s %8s\n' target result runs corpus
for name in "${targets[@]}"; do
    program="$build/fuzz/fuzz_$name"
    seeds="tests/fuzz/$name/corpus"
    if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
        echo "no fuzz target named $name" >&2
        failed+=("$name")
        continue
    fi
    corpus="$build/corpus/$name"
    findings="$build/findings/$name"
    log="$build/logs/$name.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    dictionary=()
    if [ -f "tests/fuzz/$name/dictionary" ]; then
        dictionary=(-dict="tests/fuzz/$name/dictionary")
    fi
    result=ok
    if ! "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/" "${dictionary[@]}" "$corpus" "$seeds" >"$log" 2>&1; then
        result=FOUND
        failed+=("$name")
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    units="$(find "$corpus" -type f | wc -l)"
    printf '%-20s %-8s %12s %8s\n' "$name" "$result" "${runs:-?}" "$units"
done

if ((${#failed[@]})); then
    echo
    for name in "${failed[@]}"; do
        echo "$name: see $build/logs/$name.log; the input is in $build/findings/$name/"
    done
    exit 1
fi
