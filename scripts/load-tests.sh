#!/usr/bin/env bash
# Builds the load tests (the running application under many large documents, clients and runs at once;
# tests/CMakeLists.txt says which folders hold them) in an optimized build of their own, build/load, beside the
# application, the stand-ins and the benchmark programs, and runs them.
#
# Their point is what the load does to the process as a whole (its memory, its answers, its threads), not a memory
# error inside one document, which the sanitized build's suites look for; under the sanitizers each took minutes
# of processor time on a small machine. Built with -O1 and without debug information, this tree costs less to
# make than the sanitized one's libraries. A failure here can be run again under the sanitizers: the sanitized
# build has the same entries (`ctest --test-dir build/test -L load`).
#
#   scripts/load-tests.sh                  build and run
#   scripts/load-tests.sh --build-only     build only
#   scripts/load-tests.sh --ui-from DIR    embed the web interface that the build tree DIR made (scripts/test.sh
#                                          passes its sanitized build) instead of building it again with npm
#   scripts/load-tests.sh --standins-from DIR
#                                          start the stand-in programs of the build tree DIR (scripts/test.sh passes
#                                          its sanitized build) instead of building them here: they are the peers,
#                                          not the code under test
# The build honours CMAKE_BUILD_PARALLEL_LEVEL (for example 3 on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=1
ui_dist=""
standins=""
while (($#)); do
    case "$1" in
        --build-only) run_tests=0 ;;
        --ui-from)
            ui_dist="$(cd "${2:?--ui-from needs a build folder}/ui/dist" && pwd)"
            shift
            ;;
        --standins-from)
            standins="$(cd "${2:?--standins-from needs a build folder}" && pwd)"
            shift
            ;;
        *)
            echo "usage: scripts/load-tests.sh [--build-only] [--ui-from DIR] [--standins-from DIR]" >&2
            exit 2
            ;;
    esac
    shift
done

build_dir=build/load
# No NDEBUG: the checks that libraries keep for debugging stay in, as in the other builds. No -Werror: optimized
# code draws GCC's flow warnings (maybe-uninitialized, stringop-overflow) from inside the standard library, and
# the sanitized build already holds every warning to an error.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
    -DCMAKE_C_FLAGS_RELEASE="-O1" -DZOLTA_LOAD_TESTS_ONLY=ON -DZOLTA_UI_DIST="$ui_dist" -DZOLTA_STANDINS="$standins" >/dev/null
cmake --build "$build_dir" --target zolta_load_suites
((run_tests)) || exit 0

# Only the load entries are registered in that build, so ctest runs exactly them.
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
