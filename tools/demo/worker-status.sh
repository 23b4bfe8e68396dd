#!/bin/sh
# Demo step: the host worker's status line before and after the app switches requests off.
# Starts tervane-host in temporary folders (no root needed), talks to its pipe as the app would,
# and stops it again.   Usage: tools/demo/worker-status.sh [build folder, default ./build]
set -eu
build=${1:-build}
worker="$build/windows/host/core/tervane-host"
[ -x "$worker" ] || { echo "build tervane-host first: $worker" >&2; exit 1; }
root=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT
id -u > "$root/console"
QUIL_PROGRAMDATA="$root/data" QUIL_RUN_DIR="$root/run" QUIL_MACHINE_KEY="$root/machine.key" \
QUIL_CONSOLE_USER_FILE="$root/console" QUIL_WORKER_SESSION=demo "$worker" 2>/dev/null &
pid=$!
i=0; while [ ! -S "$root/run/host.sock" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
python3 - "$root/run/host.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); f = s.makefile("rwb")
def ask(line):
    f.write(line.encode() + b"\n"); f.flush(); return f.readline().decode().rstrip("\n")
print("before:", ask('{"t":"hello"}'))
print("after set_accept off:", ask('{"t":"set_accept","on":false}'))
PY
echo "settings.json: $(cat "$root/data/host/settings.json")"
