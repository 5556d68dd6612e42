#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs every
# test suite, runs the suites of the threaded subsystems again under ThreadSanitizer (scripts/tsan.sh, a build
# of their own), and beside that runs the benchmark programs briefly on the sanitized build so that they keep
# working. Their figures never fail the run (sanitized programs on a shared machine measure nothing reliable);
# a program that cannot run does.
#
# The ThreadSanitizer build needs nothing of the tests' run, so it is made while the tests run, at the lowest
# priority: it takes the processor time that the tests leave idle while they wait for browsers, servers and
# timers, and gives it back the moment they want it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Starts a command in the background at the lowest priority, in a process group of its own so that
# `kill -- -PID` stops all of it. Not in a session of its own: where the scheduler groups processes by session
# (autogroup, on by default in Debian's kernel), a new session would share the processors evenly with the tests
# whatever its nice value, and a build started that way took most of them.
in_background_at_lowest_priority() {
    set -m
    nice -n 19 "$@" &
    set +m
}

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DZOLTA_SANITIZE=ON -DZOLTA_WERROR=ON >/dev/null
cmake --build build/test

tsan_log="build/tsan-build.log"
# A failed test run stops the whole build with it.
in_background_at_lowest_priority scripts/tsan.sh --build-only --standins-from build/test >"$tsan_log" 2>&1
tsan_build=$!
trap 'kill -- "-$tsan_build" 2>/dev/null || true' EXIT
if ! ctest --test-dir build/test --output-on-failure -j "$(nproc)"; then
    # The failed suites' whole output is above, among the others'; their failures are repeated last, where a
    # reader of the log's end finds them.
    echo "test: the failures again:" >&2
    grep -h -B2 -A10 -E ': Failure$|^\[  FAILED  \]|^ *✖|AssertionError|Test timeout' \
        build/test/Testing/Temporary/LastTest.log | tail -n 300 >&2 || true
    exit 1
fi

if ! wait "$tsan_build"; then
    cat "$tsan_log" >&2
    echo "test: the ThreadSanitizer build failed" >&2
    exit 1
fi
trap - EXIT

# The quick benchmarks only show that their programs still run, so they go beside the ThreadSanitizer suites, at
# the lowest priority, in the time those spend waiting on timers and sockets. Beside the end of that build they
# took half the processors from it, and the suites waited for it.
bench_log="build/bench-quick.log"
in_background_at_lowest_priority scripts/bench.sh --quick --build-dir build/test >"$bench_log" 2>&1
bench=$!
trap 'kill -- "-$bench" 2>/dev/null || true' EXIT
scripts/tsan.sh --standins-from build/test
bench_status=0
wait "$bench" || bench_status=$?
trap - EXIT
cat "$bench_log"
if [ "$bench_status" -ne 0 ]; then
    echo "test: a benchmark program failed" >&2
    exit 1
fi
