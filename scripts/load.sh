#!/usr/bin/env bash
# load.sh [options] e2e | test | -- COMMAND...
# Runs the e2e stage, the whole test command, or any command on a loaded machine, as CI meets one:
# the run pinned to two cores, a busy loop sharing each of those cores, and the machine's other cores
# running a cold build of this tree in a loop (a scratch clone, CCACHE_DISABLE=1). Everything it
# started (busy loops, the build loop, the scratch clone) is ended and removed when the run ends or the
# script is interrupted. docs/performance.md has the recipe and the times measured under it.
#
#   scripts/load.sh e2e                  # ctest -L e2e in build/ (built beforehand), as test.sh runs it
#   scripts/load.sh test                 # scripts/test.sh (run it in a fresh clone, CI=true CCACHE_DISABLE=1)
#   scripts/load.sh --extra 1 e2e        # one more busy loop on each pinned core
#   scripts/load.sh -- ctest --test-dir build -L e2e -R desktop_view
#
# Options:
#   --cores LIST       the two cores the run is pinned to (default 0,1)
#   --extra N          further busy loops per pinned core, beside the first (default 0)
#   --build-jobs N     the cold build's jobs (default: one per other core, fewer where memory is short:
#                      a heavy compile takes over 1 GB)
#   --no-build         no build loop (the busy loops alone)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cores=0,1
extra=0
build_jobs=""
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --extra) extra=$2; shift 2 ;;
    --build-jobs) build_jobs=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    e2e) shift; set -- ctest --test-dir "$root/build" -j2 -L e2e --timeout 600 "$@"; break ;;
    test) shift; set -- "$root/scripts/test.sh" "$@"; break ;;
    --) shift; break ;;
    *) echo "load.sh: unknown argument $1 (see the top of the script)" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "load.sh: nothing to run: e2e, test or -- COMMAND" >&2; exit 2; }
command -v taskset >/dev/null || { echo "load.sh: taskset is not installed (util-linux)" >&2; exit 2; }

# The other cores: every core this script may use, less the pinned ones.
pinned=()
IFS=, read -ra pinned <<<"$cores"
others=()
for c in $(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }'); do
  keep=1
  for p in "${pinned[@]}"; do [ "$c" = "$p" ] && keep=0; done
  [ $keep = 1 ] && others+=("$c")
done
if [ -z "$build_jobs" ]; then
  by_memory=$(awk '/MemAvailable/ { print int($2 / 1500000) }' /proc/meminfo)
  build_jobs=${#others[@]}
  [ "$by_memory" -lt "$build_jobs" ] && build_jobs=$by_memory
  [ "$build_jobs" -lt 1 ] && build_jobs=1
fi

# Each job, the run among them, leads a process group of its own (setsid), so that its end takes what
# it started with it. The run is waited for in the background: a signal to this script is acted on at
# once (bash would hold it until a foreground command ended), and ends the run too.
started=()
run_pid=""
scratch=""
cleanup() {
  local code=$?
  trap - EXIT INT TERM
  [ -n "$run_pid" ] && started=("$run_pid" "${started[@]}")
  for pid in "${started[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  [ -n "$scratch" ] && rm -rf "$scratch"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for core in "${pinned[@]}"; do
  for _ in $(seq $((1 + extra))); do
    setsid taskset -c "$core" bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    started+=($!)
  done
done
echo "load: $((1 + extra)) busy loop(s) on each of cores $cores"

if [ $build = 1 ] && [ ${#others[@]} -gt 0 ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quil-load-XXXXXX")
  git -C "$root" clone -q --no-hardlinks "$root" "$scratch/src"
  other_list=$(IFS=,; echo "${others[*]}")
  # A cold build of the programs and e2e tests, again and again: no compiler cache, a new folder each
  # time; the web front end is left out (it needs its packages, and compiles nothing).
  setsid taskset -c "$other_list" bash -c '
    cd "$1/src" || exit 1
    export CCACHE_DISABLE=1
    round=0
    while :; do
      round=$((round + 1))
      rm -rf build-load
      start=$(date +%s)
      cmake -S . -B build-load -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_LINE_TABLES=ON \
        -DCMAKE_UNITY_BUILD=ON -DQUIL_WEB_BUILD=OFF >/dev/null 2>&1 &&
        cmake --build build-load -j"$2" --target quil_programs_and_e2e >/dev/null 2>&1
      echo "load: cold build round $round took $(($(date +%s) - start)) s" >&2
    done' load-build "$scratch" "$build_jobs" </dev/null >/dev/null 2>"$scratch/build.log" &
  started+=($!)
  echo "load: cold build loop on cores $other_list (-j$build_jobs), in $scratch"
fi

echo "load: running on cores $cores: $*"
echo "load: load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
begin=$(date +%s)
code=0
setsid taskset -c "$cores" "$@" &
run_pid=$!
wait "$run_pid" || code=$?
run_pid=""
echo "load: the run took $(($(date +%s) - begin)) s (exit $code); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$scratch" ] && [ -s "$scratch/build.log" ] && cat "$scratch/build.log"
exit "$code"
