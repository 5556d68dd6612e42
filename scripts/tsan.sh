#!/usr/bin/env bash
# Builds the test suites of the threaded subsystems (core, net, rest_api, queue, worker, state) with
# ThreadSanitizer in build/tsan and runs them (tests/CMakeLists.txt lists them). A reported race fails the run. tests/tsan.supp leaves out only
# reports from inside system libraries that are not instrumented, each with its reason.
#
# That build holds only those suites, the libraries they link and the stand-ins they start (tests/CMakeLists.txt
# says how); the application, its window, the web interface, the benchmarks and the other suites are left out,
# which keeps its cost small beside the sanitized build of scripts/test.sh.
#
#   scripts/tsan.sh                        build and run
#   scripts/tsan.sh --build-only           build only
#   scripts/tsan.sh --standins-from DIR    start the stand-in programs of the build tree DIR (scripts/test.sh
#                                          passes its sanitized build) instead of building them here: they are
#                                          the peers, not the code under test
# The build honours CMAKE_BUILD_PARALLEL_LEVEL (for example 3 on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=1
standins=""
while (($#)); do
    case "$1" in
        --build-only) run_tests=0 ;;
        --standins-from)
            standins="$(cd "${2:?--standins-from needs a build folder}" && pwd)"
            shift
            ;;
        *)
            echo "usage: scripts/tsan.sh [--build-only] [--standins-from DIR]" >&2
            exit 2
            ;;
    esac
    shift
done

build_dir=build/tsan
# Line tables only (-g1): a report names files and lines, and the build stays small.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DZOLTA_TSAN=ON \
    -DZOLTA_WERROR=ON -DZOLTA_BUILD_BENCH=OFF -DZOLTA_STANDINS="$standins" >/dev/null
cmake --build "$build_dir" --target zolta_tsan_suites
((run_tests)) || exit 0

# Every report counts; a program with any report ends with a failing status. Only the suites above are
# registered in that build, so ctest runs exactly them.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
# These suites wait on timers and sockets for about a third of their time: one program more than there are
# processors keeps them busy.
ctest --test-dir "$build_dir" --output-on-failure -j "$(($(nproc) + 1))"
