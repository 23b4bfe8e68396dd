#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when everything is
# already installed it only asks dpkg and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt" | awk '{print $1}')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The MCP client test (and the web front end) run on node and npm; a fresh Debian 12 has neither.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  for p in nodejs npm; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end and MCP test packages, when the project has them.
for dir in web tests/e2e/mcp; do
  if [ -f "$here/../$dir/package-lock.json" ] && [ ! -d "$here/../$dir/node_modules" ]; then
    (cd "$here/../$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
echo "setup: ready"
