#!/bin/sh
# Demo step: the host worker's access policy and permanent password. The rendezvous program on
# loopback, an Xvfb as the console's display, tervane-host in temporary folders; the demo app binds
# the host to an account, takes the issuer's ticket key, grants the demo viewer (whose first visit
# the app accepts), and the viewer comes back with a host ticket and is admitted without a question;
# then the app sets a permanent password and another viewer connects with it.
#   Usage: tools/demo/worker-policy.sh [build folder, default ./build]
set -eu
build=${1:-build}
worker="$build/windows/host/core/tervane-host"
rv="$build/tools/rendezvous/quil-rendezvous"
viewer="$build/tools/demo/quil-demo-policy-viewer"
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
mkdir -p "$root/app-data" "$root/phone" "$root/desk"
QUIL_PROGRAMDATA="$root/data" QUIL_RUN_DIR="$root/run" QUIL_MACHINE_KEY="$root/machine.key" \
QUIL_CONSOLE_USER_FILE="$root/console" QUIL_WORKER_SESSION=demo-policy QUIL_APP_DATA="$root/app-data" \
TERVANE_RV=127.0.0.1 TERVANE_RV_PORT="$port" KORVEX_RV_KA_MS=100 DISPLAY="$display" "$worker" 2>/dev/null &
pids="$pids $!"
i=0; while [ ! -S "$root/run/host.sock" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
python3 - "$root/run/host.sock" "$viewer" "$port" "$root" <<'PY'
import json, socket, subprocess, sys, time
sock, viewer, port, root = sys.argv[1:5]
s = socket.socket(socket.AF_UNIX); s.connect(sock); s.settimeout(30); f = s.makefile("rwb")
def send(obj): f.write((json.dumps(obj) + "\n").encode()); f.flush()
seen = []
def until(pred, what):
    end = time.time() + 30
    while time.time() < end:
        line = f.readline()
        if not line: break
        ev = json.loads(line)
        seen.append(ev["t"])
        if pred(ev): return ev
    sys.exit("the worker did not send " + what)
def run(*args): return subprocess.Popen([viewer, *args])
send({"t": "hello", "request_shown_v1": False})
send({"t": "activate"})
send({"t": "set_address_mode", "mode": "fixed"})
st = until(lambda e: e["t"] == "status" and e["online"] and e["address"] and e["address_mode"] == "fixed",
           "an online status")
address = st["address"]
print("app: the worker is online, fixed address", address)
keys = json.loads(subprocess.check_output([viewer, "ticket-keys"]))
send({"t": "set_ticket_keys", "keys": keys})
send({"t": "owner_binding", "command_id": "o1", "connection_generation": 1, "account_id": "acct", "access_floors": {}})
b = until(lambda e: e["t"] == "owner_binding_result", "owner_binding_result")["binding"]
print("app: bound to", b["account_id"], "host key", b["host_key"][:16] + "...", "mode", b["incoming_mode"],
      "facts revision", (b["access_facts"] or {}).get("revision"))
send({"t": "set_account_blocks", "expected_account": "acct", "entries": []})
phone_key = subprocess.check_output([viewer, "key", root + "/phone"]).decode().strip()
print("app: the demo viewer's key", phone_key[:16] + "...; its first visit is asked about")
v = run("connect", port, address, root + "/phone")
inc = until(lambda e: e["t"] == "incoming", "an incoming request")
send({"t": "answer", "req": inc["req"], "accept": True, "perms": ["view"]})
until(lambda e: e["t"] == "status" and e["session"], "the session")
seen.clear()
send({"t": "set_device_grant", "command_id": "g1", "connection_generation": 1, "expected_account": "acct",
      "id": "g-" + phone_key, "revision": 0, "enabled": True, "perms": ["input"]})
g = until(lambda e: e["t"] == "device_grants_result", "device_grants_result")
print("app: granted; events", seen, "error", g.get("error"))
if g.get("error"): sys.exit("the grant was refused")
send({"t": "end_session"})
v.wait(timeout=30)
seen.clear()
print("app: the viewer comes back with a host ticket")
v = run("connect", port, address, root + "/phone", "ticket")
st = until(lambda e: e["t"] == "status" and e["session"], "the granted session")
print("app: admitted without a question (events", seen, ") with perms", st["session"]["perms"])
if "incoming" in seen: sys.exit("the granted viewer was asked about")
send({"t": "end_session"})
v.wait(timeout=30)
send({"t": "set_unattended", "command_id": "p1", "connection_generation": 1, "password": "correct horse battery"})
r = until(lambda e: e["t"] == "password_result", "password_result")
print("app: permanent password set: enabled", r["enabled"], "error", r.get("error"))
if not r["enabled"] or r.get("error"): sys.exit("the permanent password was not set")
seen.clear()
v = run("connect", port, address, root + "/desk", "password", "correct horse battery")
st = until(lambda e: e["t"] == "status" and e["session"], "the password session")
print("app: a viewer logged in with the password (events", seen, ")")
if "incoming" in seen: sys.exit("the viewer with the password was asked about")
send({"t": "end_session"})
v.wait(timeout=30)
PY
