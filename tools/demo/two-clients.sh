#!/usr/bin/env bash
# Two clients of one account edit the address book at once through the front end's save queue and
# merge, against the account and rendezvous stand-ins that book-sync-bridge runs; prints both books,
# the server's, and which computers are online.
set -euo pipefail
build=${1:-build}
bridge="$(cd "$build" && pwd)/desktop/account/book-sync-bridge"
cd "$(dirname "$0")/../../web"
exec npx vite-node demo/run_two_clients.ts "$bridge"
