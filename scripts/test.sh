#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs every
# test suite, runs the suites of the threaded subsystems again under ThreadSanitizer (scripts/tsan.sh, a build
# of their own), then runs the benchmark programs briefly on the sanitized build so that they keep working. Their
# figures never fail the run (sanitized programs on a shared machine measure nothing reliable); a program that
# cannot run does.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DZOLTA_SANITIZE=ON -DZOLTA_WERROR=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
scripts/tsan.sh --standins-from build/test
scripts/bench.sh --quick --build-dir build/test
