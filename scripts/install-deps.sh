#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet and quick when everything is there.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config make
    # a faster linker for the many sanitized programs (cmake/linker.cmake)
    lld
    # libraries
    libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libboost-dev libssl-dev
    libbrotli-dev zlib1g-dev libzip-dev
    # tests
    libgtest-dev libgmock-dev googletest tzdata
    # benchmarks (bench/, scripts/bench.sh)
    libbenchmark-dev
    # the web interface's browser tests drive Debian's Chromium, never a downloaded browser: its headless shell
    # for most of them, the whole browser where they need what only it has
    chromium chromium-headless-shell
    # the desktop window (GTK, WebKitGTK, the tray, notices) and its smoke test on a virtual display
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
    xvfb xauth dbus dbus-x11
    # secrets in the desktop's Secret Service, and a real one with its command-line tool for the tests
    libsecret-1-dev gnome-keyring libsecret-tools
)

# The web interface is built with Node and npm. Debian's packages are the fallback where no Node is installed.
if ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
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

# The web interface's npm packages, installed from package-lock.json when missing or stale.
"$(dirname "$0")/../tools/asset-embedder/npm-ci-if-stale.sh" "$(dirname "$0")/../ui"
