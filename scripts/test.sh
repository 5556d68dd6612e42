#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs every
# test suite, runs the load tests on an optimized build of their own (scripts/load-tests.sh), runs the suites of
# the threaded subsystems again under ThreadSanitizer (scripts/tsan.sh, a build of their own), and beside that
# runs the benchmark programs briefly on the optimized build so that they keep working. Their figures never fail
# the run (programs beside test suites on a shared machine measure nothing reliable); a program that cannot run
# does.
#
# The load tests (what many large documents, clients and runs do to the running application at once) look at
# the process as a whole, not for a memory error inside one document; under the sanitizers they took most of the
# suites' processor time on a small machine. So the sanitized run leaves them out (their label is "load") and the
# optimized build runs them; the sanitized build still has them, for a run that wants them there.
#
# The optimized and ThreadSanitizer builds need nothing of the sanitized suites' run, so they are made while the
# suites run, at the lowest priority: they take the processor time that the suites leave idle while they wait for
# browsers, servers and timers, and give it back the moment the suites want it. The optimized build embeds the web
# interface the sanitized build made, and both start the sanitized build's stand-in programs, the suites' peers.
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
# The benchmark programs are built and run in the optimized build.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DZOLTA_SANITIZE=ON -DZOLTA_WERROR=ON -DZOLTA_BUILD_BENCH=OFF >/dev/null
cmake --build build/test

builds_log="build/background-builds.log"
# A failed test run stops both builds with it.
in_background_at_lowest_priority sh -c 'scripts/load-tests.sh --build-only --ui-from build/test --standins-from build/test &&
    scripts/tsan.sh --build-only --standins-from build/test' >"$builds_log" 2>&1
builds=$!
trap 'kill -- "-$builds" 2>/dev/null || true' EXIT
if ! ctest --test-dir build/test --output-on-failure -j "$(nproc)" --label-exclude load; then
    # The failed suites' whole output is above, among the others'; their failures are repeated last, where a
    # reader of the log's end finds them.
    echo "test: the failures again:" >&2
    grep -h -B2 -A10 -E ': Failure$|^\[  FAILED  \]|^ *✖|AssertionError|Test timeout' \
        build/test/Testing/Temporary/LastTest.log | tail -n 300 >&2 || true
    exit 1
fi

if ! wait "$builds"; then
    cat "$builds_log" >&2
    echo "test: the optimized or the ThreadSanitizer build failed" >&2
    exit 1
fi
trap - EXIT

scripts/load-tests.sh --ui-from build/test --standins-from build/test

# The quick benchmarks only show that their programs still run, so they go beside the ThreadSanitizer suites, at
# the lowest priority, in the time those spend waiting on timers and sockets. Beside the end of that build they
# took half the processors from it, and the suites waited for it.
bench_log="build/bench-quick.log"
in_background_at_lowest_priority scripts/bench.sh --quick --build-dir build/load >"$bench_log" 2>&1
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
