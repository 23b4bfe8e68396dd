#!/bin/sh
# Demo step: the host worker hosts. The rendezvous program on loopback, an Xvfb as the console's
# display, tervane-host in temporary folders (no root needed); the demo app activates it, a viewer
# asks, the app shows the request and accepts it, the session shows in the status and the app ends it.
#   Usage: tools/demo/worker-hosting.sh [build folder, default ./build]
set -eu
build=${1:-build}
worker="$build/windows/host/core/tervane-host"
rv="$build/tools/rendezvous/quil-rendezvous"
viewer="$build/tools/demo/quil-demo-viewer"
for p in "$worker" "$rv" "$viewer"; do [ -x "$p" ] || { echo "build it first: $p" >&2; exit 1; }; done
root=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done; rm -rf "$root"' EXIT
"$rv" --port 0 --log /dev/null > "$root/rv.out" &
pids="$pids $!"
i=0; while ! grep -q listening "$root/rv.out" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
port=$(sed -n 's/listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$root/rv.out")
exec 3>"$root/display"
Xvfb -noreset -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null &
pids="$pids $!"
i=0; while [ ! -s "$root/display" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
display=":$(cat "$root/display")"
id -u > "$root/console"
mkdir -p "$root/app-data"
QUIL_PROGRAMDATA="$root/data" QUIL_RUN_DIR="$root/run" QUIL_MACHINE_KEY="$root/machine.key" \
QUIL_CONSOLE_USER_FILE="$root/console" QUIL_WORKER_SESSION=demo-hosting QUIL_APP_DATA="$root/app-data" \
TERVANE_RV=127.0.0.1 TERVANE_RV_PORT="$port" KORVEX_RV_KA_MS=100 DISPLAY="$display" "$worker" 2>/dev/null &
pids="$pids $!"
i=0; while [ ! -S "$root/run/host.sock" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
python3 - "$root/run/host.sock" "$viewer" "$port" <<'PY'
import json, socket, subprocess, sys, time
# Whole lines as they happen, so the viewer's lines (the same output) never cut into the app's.
sys.stdout.reconfigure(line_buffering=True)
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(30); f = s.makefile("rwb")
def send(obj): f.write((json.dumps(obj) + "\n").encode()); f.flush()
def until(pred, what):
    end = time.time() + 30
    while time.time() < end:
        line = f.readline()
        if not line: break
        ev = json.loads(line)
        if pred(ev): return ev
    sys.exit("the worker did not send " + what)
send({"t": "hello", "request_shown_v1": True})
send({"t": "activate"})
st = until(lambda e: e["t"] == "status" and e["online"] and e["address"], "an online status")
print("app: the worker is online, address", st["address"], "(" + st["address_mode"] + ")")
v = subprocess.Popen([sys.argv[2], sys.argv[3], st["address"]])
inc = until(lambda e: e["t"] == "incoming", "an incoming request")
print("app: incoming from", inc["viewer_device"], "code", inc["sas"], "awaiting_show", inc.get("awaiting_show"))
send({"t": "request_shown", "req": inc["req"], "worker_generation": inc["worker_generation"],
      "received_us": inc["native_received_us"], "command_id": "shown-1", "connection_generation": 1})
r = until(lambda e: e["t"] == "request_shown_result", "request_shown_result")
print("app: shown, deadline_at", r["deadline_at"], "error", r["error"])
if r["error"] is not None: sys.exit("the worker refused the request's showing")
send({"t": "answer", "req": inc["req"], "accept": True, "perms": ["view", "input"], "remember": False,
      "command_id": "answer-1", "connection_generation": 1})
seen = []
res = until(lambda e: seen.append(e["t"]) or e["t"] == "answer_result", "answer_result")
print("app: events", seen, "answer code", res["code"], "epoch", res["session_epoch"])
if res["code"] != 0: sys.exit("the worker did not take the answer")
send({"t": "hello", "request_shown_v1": True})
st = until(lambda e: e["t"] == "status", "the status")
print("app: session in the status:", json.dumps(st["session"]))
if not st["session"]: sys.exit("no session in the status after the answer")
send({"t": "end_session"})
st = until(lambda e: e["t"] == "status" and e["session"] is None, "the session's end")
print("app: the session ended; session in the status:", st["session"])
if v.wait(timeout=30) != 0: sys.exit("the viewer did not see its session through")
PY
