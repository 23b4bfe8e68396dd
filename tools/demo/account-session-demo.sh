#!/usr/bin/env bash
# Runs one of the account demos (account-session-demo by default, or the one named second) in a private
# keyring: a session bus of its own and a keyring daemon unlocked with a throw-away password, in a
# temporary HOME that is removed afterwards.
set -euo pipefail
build=${1:-build}
prog="$(cd "$build" && pwd)/desktop/account/${2:-account-session-demo}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data"
mkdir -m 700 -p "$tmp/run"
dbus-run-session -- bash -c '
  gnome-keyring-daemon --foreground --unlock --components=secrets <<<"throwaway" >/dev/null 2>&1 &
  keyring=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  rc=0
  "$0" || rc=$?
  kill "$keyring"
  wait "$keyring" 2>/dev/null || true
  exit "$rc"' "$prog"
