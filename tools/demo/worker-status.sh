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
[ -S "$root/run/host.sock" ] || { echo "worker status: tervane-host opened no pipe within 5 s" >&2; exit 1; }
# Fails, saying why, unless the status line turns accept_requests from true to false and the worker
# keeps that in its settings.
python3 - "$root/run/host.sock" "$root/data/host/settings.json" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); f = s.makefile("rwb")
def ask(line):
    f.write(line.encode() + b"\n"); f.flush(); return f.readline().decode().rstrip("\n")
before = ask('{"t":"hello"}')
print("before:", before)
after = ask('{"t":"set_accept","on":false}')
print("after set_accept off:", after)
with open(sys.argv[2]) as kept:
    settings = kept.read()
print("settings.json:", settings)
def field(text, key):
    try:
        return json.loads(text).get(key)
    except ValueError:
        return None
why = ("the status before does not say accept_requests true" if field(before, "accept_requests") is not True else
       "the status after does not say accept_requests false" if field(after, "accept_requests") is not False else
       "settings.json does not keep accept_requests false" if field(settings, "accept_requests") is not False else "")
if why:
    sys.exit("worker status: " + why)
PY
