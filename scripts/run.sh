#!/usr/bin/env bash
# Installs what is missing, builds the application and runs it (a window where a display exists, else the
# browser bridge). Arguments are passed to the application.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLTA_BUILD_TESTS=OFF >/dev/null
cmake --build build/app
exec build/app/quorvex-app "$@"
