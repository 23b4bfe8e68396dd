#!/bin/sh
# tervane-service on a machine of its own: install, boot, kill the worker, read the back-off in
# service.log, uninstall. Everything lives in a temporary folder; nothing of the real machine is
# touched. Usage: tools/demo/service-demo.sh [build folder]   (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
for p in service/tervane-service service/quil-scm service/quil-firewall-sim; do
  [ -x "$build/$p" ] || { echo "build $p first (cmake --build $build --target tervane-service quil-scm quil-firewall-sim)"; exit 1; }
done
root=$(mktemp -d /tmp/quil-service-demo-XXXXXX)
trap 'QUIL_SCM_DIR="$root/scm" "$build/service/quil-scm" control QuilmarHost stop >/dev/null 2>&1 || true; sleep 1; rm -rf "$root"' EXIT
export QUIL_SCM_DIR="$root/scm" QUIL_PROGRAMDATA="$root/programdata" QUIL_RUN_DIR="$root/run" \
  QUIL_EVENTS_DIR="$root/events" QUIL_SAS_DIR="$root/sas" QUIL_SYSTEM_DIR="$root/system" \
  QUIL_FIREWALL_STORE="$root/firewall" QUIL_CONSOLE_USER_FILE="$root/console"
mkdir -p "$root/product" "$root/system/WindowsPowerShell/v1.0"
chmod 755 "$root/product"
cp "$build/service/tervane-service" "$root/product/"
cp "$build/service/quil-firewall-sim" "$root/system/WindowsPowerShell/v1.0/powershell.exe"
# The worker: the real host worker when it is built, else a stand-in that stays up.
if [ -x "$build/windows/host/core/tervane-host" ]; then
  cp "$build/windows/host/core/tervane-host" "$root/product/"
else
  printf '#!/bin/sh\nexec sleep 600\n' > "$root/product/tervane-host"; chmod 755 "$root/product/tervane-host"
fi
id -u > "$root/console"
log="$root/programdata/logs/service.log"
scm="$build/service/quil-scm"

echo "== install"; "$root/product/tervane-service" install && echo "exit 0"
echo "== the firewall rule"; grep -E '^(Name|Program|RemoteAddress)=' "$root/firewall/persistent"
echo "== boot"; "$scm" boot; "$scm" list
for i in $(seq 50); do grep -q "worker started" "$log" 2>/dev/null && break; sleep 0.1; done
pid=$(sed -n 's/.*worker started in session [0-9]* (pid \([0-9]*\)).*/\1/p' "$log" | tail -1)
echo "== kill the worker (pid $pid) three times"
for n in 1 2 3; do
  kill -9 "$pid"
  for i in $(seq 100); do
    new=$(sed -n 's/.*worker started in session [0-9]* (pid \([0-9]*\)).*/\1/p' "$log" | tail -1)
    [ "$new" != "$pid" ] && break; sleep 0.1
  done
  pid=$new
done
echo "== service.log"; cat "$log"
echo "== uninstall"; "$root/product/tervane-service" uninstall && echo "exit 0"
for i in $(seq 50); do grep -q "service stopped" "$log" && break; sleep 0.1; done
"$scm" list; echo "rules left: $(grep -c '^Name=' "$root/firewall/persistent" || true)"
tail -3 "$log"
# What the step says it shows: the back-off of 1, 2 and 4 s, and nothing left after the uninstall.
for want in "restart in 1000 ms" "restart in 2000 ms" "restart in 4000 ms" "uninstall: ok" "service stopped"; do
  grep -q "$want" "$log" || { echo "service demo: service.log does not say \"$want\"" >&2; exit 1; }
done
[ "$(grep -c '^Name=' "$root/firewall/persistent" || true)" = 0 ] || { echo "service demo: a firewall rule is left" >&2; exit 1; }
