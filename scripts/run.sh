#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground on
# TCP and UDP port 3336 with the config.json shipped beside the executable.
# Extra arguments go to the service (see build/orvex_server -h).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orvex_server
echo "orvex_server: listening on TCP and UDP port 3336; log in $(pwd)/build/logs/; Ctrl-C stops it"
cd build
exec ./orvex_server "$@"
