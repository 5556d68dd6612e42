#!/usr/bin/env bash
# The crash-safety soak: builds the sanitized test tree as CI does, then starts the application again and again,
# kills it with SIGKILL at random moments while it saves settings, queue, trust, flow and edit files through
# its commands and the REST API, and checks every file after each kill. Prints the counts; exits non-zero when
# any file was found torn, missing a finished save or holding something never saved, or when a killed save's
# temporary file outlived the next start.
#
#   scripts/soak.sh [--rounds N] [--seed S] [--keep]
#
# 300 rounds unless told; the test run does 20. ZOLTA_SOAK_JOBS sets the build's parallelism (3 unless told).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DZOLTA_SANITIZE=ON -DZOLTA_WERROR=ON >/dev/null
cmake --build build/test --target crash_safety_soak -j "${ZOLTA_SOAK_JOBS:-3}"
exec build/test/soak/crash_safety_soak "$@"
