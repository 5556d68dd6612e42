#!/usr/bin/env bash
# Installs the web interface's node_modules with `npm ci` when they are missing or were installed from another
# package-lock.json. Used by scripts/install-deps.sh and by the build before it runs Vite.
#     npm-ci-if-stale.sh <ui-folder>
set -euo pipefail

ui_dir=$(cd "$1" && pwd)

# Builds in several build folders share the one node_modules: one installer at a time.
exec 9<"$0"
flock 9

lock_hash=$(sha256sum "$ui_dir/package-lock.json" | cut -d' ' -f1)
stamp="$ui_dir/node_modules/.zolta-lock-sha256"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$lock_hash" ]]; then
    exit 0
fi

echo "Installing the web interface's npm packages (npm ci)"
(cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$lock_hash" >"$stamp"
