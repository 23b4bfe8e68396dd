#!/usr/bin/env bash
# Builds what exists and runs the demo: see the README for what it shows.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quil-demo tervane-host account-demo
./build/tools/demo/quil-demo "$@"
echo "== the host worker: its status line before and after the app switches requests off"
./tools/demo/worker-status.sh build
echo "== the account server stand-in over HTTPS: an authorised GET /v1/me, then the same proof replayed"
./build/tools/account-server/account-demo
