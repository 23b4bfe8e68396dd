#!/bin/sh
# Demo step: tervane-desktop's main window, saved as a picture. Starts the program on an Xvfb of its own,
# the size of its main window (black root, so an unpainted screen shows one colour), with a private
# session bus for its tray, in temporary folders; quil-demo --shot waits until the window is painted and
# saves the screen to demo-out/desktop-main-window.png; then the program is ended with SIGTERM. Fails with
# the reason after 90 s (a loaded machine can take a minute to paint it).   Usage: tools/demo/desktop-shot.sh [build folder, default ./build]
set -eu
build=${1:-build}
app="$build/desktop/app/tervane-desktop"
shot="$build/tools/demo/quil-demo"
out=demo-out/desktop-main-window.png
for p in "$app" "$shot"; do [ -x "$p" ] || { echo "build it first: $p" >&2; exit 1; }; done
root=$(mktemp -d)
xpid=''; bpid=''; apid=''
stop() { for p in $apid $bpid $xpid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done; rm -rf "$root"; }
trap stop EXIT
fail() { echo "desktop screenshot: $*" >&2; [ -s "$root/app.err" ] && tail -5 "$root/app.err" >&2; exit 1; }

Xvfb -noreset -br -displayfd 3 -screen 0 1280x800x24 3>"$root/display" 2>"$root/xvfb.err" &
xpid=$!
i=0; while [ ! -s "$root/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
[ -s "$root/display" ] || fail "Xvfb did not start"
display=":$(head -n1 "$root/display")"

bus="unix:path=$root/bus"
dbus-daemon --session --nofork --address="$bus" >/dev/null 2>&1 &
bpid=$!
i=0; while [ ! -S "$root/bus" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
[ -S "$root/bus" ] || fail "the session bus did not start"

mkdir -p "$root/run"
# Folders of its own; no account service (the account state then needs no credential store); the
# front end compiled into the program.
env DISPLAY="$display" WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS="$bus" HOME="$root" \
  XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" XDG_DATA_HOME="$root/data" \
  QUIL_USER_RUN_DIR="$root/run" QUIL_USER_TEMP_DIR="$root/run" QUIL_LOG_DIR="$root/logs" \
  QUIL_APP_DATA="$root/app" TERVANE_API_URL=/ NO_AT_BRIDGE=1 QUIL_WEB_DIR= \
  "$app" >"$root/app.out" 2>"$root/app.err" &
apid=$!

size=$(DISPLAY="$display" "$shot" --shot "$out" 90 2>"$root/shot.err") || fail "$(cat "$root/shot.err")"
kill -0 "$apid" 2>/dev/null || fail "tervane-desktop ended before its window was saved"
kill -TERM "$apid"
i=0; while kill -0 "$apid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
kill -0 "$apid" 2>/dev/null && fail "tervane-desktop did not end within 10 s of SIGTERM"
apid=''
echo "saved tervane-desktop's main window ($size screen, the built front end) to $out"
