#!/bin/sh
# Demo step: the desktop hosts through the host service. tervane-service is installed in the
# simulated service manager (a temporary folder; nothing of the real machine is touched), so the
# desktop's link finds "QuilmarHost" installed and does not host in its own process. The worker runs
# as the service would run it, in temporary folders with an Xvfb as the console's display; the link
# connects to its pipe, asks it to host, and a viewer's request is shown and accepted through it.
#   Usage: tools/demo/desktop-link.sh [build folder, default ./build]
# It needs root: the desktop's link talks only to a pipe that root serves, as the real service does,
# so a worker run as an ordinary user is never used.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "tools/demo/desktop-link.sh needs root: the desktop's link uses the host service's pipe only when root serves it, as the installed service does; run it as root (sudo $0 ${1:-build})" >&2
  exit 2
fi
build=$(cd "${1:-build}" && pwd)
worker="$build/windows/host/core/tervane-host"
rv="$build/tools/rendezvous/quil-rendezvous"
viewer="$build/tools/demo/quil-demo-viewer"
app="$build/tools/demo/quil-desktop-link-demo"
for p in "$worker" "$rv" "$viewer" "$app" "$build/service/tervane-service" "$build/service/quil-firewall-sim"; do
  [ -x "$p" ] || { echo "build it first: $p" >&2; exit 1; }
done
root=$(mktemp -d /tmp/quil-link-demo-XXXXXX)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done; rm -rf "$root"' EXIT
export QUIL_SCM_DIR="$root/scm" QUIL_PROGRAMDATA="$root/programdata" QUIL_RUN_DIR="$root/run" \
  QUIL_EVENTS_DIR="$root/events" QUIL_SAS_DIR="$root/sas" QUIL_SYSTEM_DIR="$root/system" \
  QUIL_FIREWALL_STORE="$root/firewall" QUIL_CONSOLE_USER_FILE="$root/console" QUIL_MACHINE_KEY="$root/machine.key" \
  QUIL_APP_DATA="$root/app-data" QUIL_LOG_DIR="$root/app-logs"
mkdir -p "$root/product" "$root/system/WindowsPowerShell/v1.0" "$root/app-data" "$root/app-logs"
chmod 755 "$root/product"
cp "$build/service/tervane-service" "$worker" "$root/product/"
cp "$build/service/quil-firewall-sim" "$root/system/WindowsPowerShell/v1.0/powershell.exe"
id -u > "$root/console"
"$root/product/tervane-service" install >/dev/null && echo "demo: tervane-service installed in the simulated service manager"
"$rv" --port 0 --log /dev/null > "$root/rv.out" &
pids="$pids $!"
i=0; while ! grep -q listening "$root/rv.out" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
port=$(sed -n 's/listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$root/rv.out")
exec 3>"$root/display"
Xvfb -noreset -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null &
pids="$pids $!"
i=0; while [ ! -s "$root/display" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
QUIL_WORKER_SESSION=demo-link TERVANE_RV=127.0.0.1 TERVANE_RV_PORT="$port" KORVEX_RV_KA_MS=100 \
  DISPLAY=":$(cat "$root/display")" "$root/product/tervane-host" 2>/dev/null &
pids="$pids $!"
i=0; while [ ! -S "$root/run/host.sock" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
"$app" "$viewer" "$port"
