#!/usr/bin/env bash
# Runs a command under Debian 12's own node (18.20.4, what scripts/setup.sh installs on a machine
# without node), whatever node the machine has: the web code and the MCP tests must run on both.
#   scripts/node18.sh <command> [args...]   `node` on the command's PATH is Debian's node 18
#   scripts/node18.sh --check               exits 0 when the machine's own node is already 18
# The packages come from the Debian archive apt reaches (apt-get download), unpacked with dpkg -x
# into a folder outside the clone ($QUIL_NODE18_DIR, default ~/.cache/quilmar-node18) and never
# installed: the machine's node stays as it is. Debian's node reads some built-in modules from
# fixed paths under /usr/share/nodejs, which its data packages fill; the command therefore runs in
# a mount namespace of its own where the unpacked /usr/share lies over the machine's (an overlay
# seen by that command alone). That needs root (CI runs as root).
set -euo pipefail

if [ "${1:-}" = "--check" ]; then
  v=$(node --version 2>/dev/null || true)
  [[ $v == v18.* ]]
  exit
fi
if [ $# -eq 0 ]; then
  echo "usage: scripts/node18.sh <command> [args...] | --check" >&2
  exit 2
fi

dir=${QUIL_NODE18_DIR:-${HOME:-/var/tmp}/.cache/quilmar-node18}
root=$dir/root
mkdir -p "$dir"

# fetch: downloads and unpacks the archive's node 18 as apt's lists know it; false when no node came.
fetch() {
  # Debian's own build of node 18 (not a third-party repository's): its version carries "+dfsg".
  local ver
  ver=$(apt-cache madison nodejs 2>/dev/null | awk -F'|' '$2 ~ /^ *18\..*dfsg/ {gsub(/ /, "", $2); print $2; exit}')
  if [ -z "$ver" ]; then
    echo "node18: apt knows no Debian nodejs 18 (apt-cache madison nodejs lists none)" >&2
    return 1
  fi
  # libnode108 reads acorn, cjs-module-lexer and undici from their own packages; its shared
  # libraries are fetched too when the machine lacks them.
  local pkgs=("nodejs=$ver" "libnode108=$ver" node-acorn node-cjs-module-lexer node-undici) dep
  for dep in $(apt-cache depends libnode108 | awk '$1 == "Depends:" && $2 ~ /^lib/ {print $2}'); do
    if ! dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed"; then
      pkgs+=("$dep")
    fi
  done
  rm -rf "$dir/debs" "$root" "$dir/ready"
  mkdir -p "$dir/debs"
  # apt's download sandbox user cannot write to root's home: it warns and downloads as root.
  (cd "$dir/debs" && apt-get download -qq "${pkgs[@]}" 2>&1 | grep -v "unsandboxed as root" >&2 || true)
  local deb n=0
  for deb in "$dir"/debs/*.deb; do
    [ -f "$deb" ] || continue
    dpkg -x "$deb" "$root"
    n=$((n + 1))
  done
  if [ ! -x "$root/usr/bin/node" ]; then
    echo "node18: apt-get download ${pkgs[*]} brought no node ($n packages unpacked in $dir/debs)" >&2
    return 1
  fi
}

prepare() {
  [ -x "$root/usr/bin/node" ] && [ -f "$dir/ready" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "node18: needs root to fetch Debian's node 18 and to run it in a mount namespace" >&2
    return 1
  fi
  # Lists that are missing or older than the archive: read them again once.
  if ! fetch; then
    echo "node18: reading apt's package lists again" >&2
    apt-get update -qq
    fetch
  fi
  touch "$dir/ready"
}

# Two commands may ask at once (ctest -j): one fetches, the other waits for it.
exec 9>"$dir/lock"
flock 9
prepare
flock -u 9

libs=$(echo "$root"/usr/lib/*-linux-gnu)
export QUIL_NODE18_ROOT=$root
exec unshare --mount --propagation private sh -c '
  mount -t overlay overlay -o "lowerdir=$QUIL_NODE18_ROOT/usr/share:/usr/share" /usr/share || exit 1
  exec "$@"' node18 env PATH="$root/usr/bin:$PATH" LD_LIBRARY_PATH="$libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$@"
