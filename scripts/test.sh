#!/usr/bin/env bash
# Builds everything and runs every test: a plain build (every program, the benchmarks and the e2e
# tests, which it runs) and a sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer; the unit
# and integration tests), then short fuzz runs.
# Each configuration has a build folder of its own; the time of each stage is printed at the end,
# whether the run passed or not.
# CI's limit is 90 minutes for `.ci/run`. Cold (no compiler cache) on two cores beside busy ones a run
# takes some 54 minutes (about 5,800 CPU-seconds: the two builds, the check of each file on its own and
# the fuzz build are 4,500 of them; the e2e tests and browser screens mostly wait, and the fuzz build and
# the check fill their waits). The measured runs, where the time goes, and the levers tried and not
# kept, are in docs/performance.md; scripts/load.sh runs this (or its e2e stage) under the load CI meets.
# When it grows, make the build cheaper (ccache outside the clone, unity batches, less debug info,
# ctest -j, stages that mostly wait run beside one that computes), never drop tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time and the CPU time (user + system) of everything it ran: the CPU figure hardly
# depends on what else loads the machine, so it is the one to compare between runs.
stages=()
stage_start=0
stage_cpu=0
stage_name=""
run_start=$(date +%s)
tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$$/stat"; }
run_cpu=$(cpu_ticks)
begin() {
  finish_stage
  stage_name=$1
  stage_start=$(date +%s)
  stage_cpu=$(cpu_ticks)
  echo "== $stage_name"
}
finish_stage() {
  if [ -n "$stage_name" ]; then
    stages+=("$(printf '%-34s %5ds %7d CPU-s' "$stage_name" $(($(date +%s) - stage_start)) \
      $((($(cpu_ticks) - stage_cpu) / tick)))")
    stage_name=""
  fi
}
# Jobs run in the background (each the leader of its own process group), stopped if the run ends first.
background=()
# A job started at a low priority takes only the CPU the stage beside it leaves. Once the run waits on
# it, nothing of ours is left beside it, but on a machine whose other work keeps the cores busy a job in
# the idle class gets next to nothing (a nice-10 one a tenth), and the wait would last for hours. So the
# job is raised back to the normal class first, and kept there (ninja starts compilers while this runs:
# each inherits the class it is started in). Raising needs root, as CI runs, or a nice limit that allows
# it; where neither does, the job runs on as it is.
raise_while_running() {
  local group=$1 pid
  while kill -0 -- "-$group" 2>/dev/null; do
    for pid in $(pgrep -g "$group" 2>/dev/null); do
      chrt --other -p 0 "$pid" >/dev/null 2>&1 || true
      renice -n 0 -p "$pid" >/dev/null 2>&1 || true
    done
    sleep 2
  done
}
wait_raised() {
  raise_while_running "$1" &
  local raiser=$! code=0
  wait "$1" || code=$?
  kill "$raiser" 2>/dev/null || true
  wait "$raiser" 2>/dev/null || true
  return $code
}
report() {
  local code=$?
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  finish_stage
  echo "== stage times"
  for s in "${stages[@]}"; do echo "  $s"; done
  printf '  %-34s %5ds %7d CPU-s\n' "total" $(($(date +%s) - run_start)) $((($(cpu_ticks) - run_cpu) / tick))
  return $code
}
trap report EXIT

# CTest with, when a test failed, a list of the failed tests and the first line that says why (the
# whole output of each is above it). A test that hangs prints its threads' stacks before its timeout
# (scripts/test-watch.sh, which every test program runs under).
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" "$@" || { ./scripts/test-failures.sh "$dir"; return 1; }
}

begin "setup"
./scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

# shellcheck source=scripts/ccache-env.sh
. scripts/ccache-env.sh

begin "web tests"
# The web front end first: its build (web/dist) is what tervane-desktop compiles in below. Vitest
# runs every table and the catalogue check; the screen tests run after the plain build.
(
  cd web
  npm ci --no-audit --no-fund --loglevel=error
  npm run build
  # Every table, the catalogue check among them.
  npx vitest run
)
# The web code must also run on Debian 12's node 18, what scripts/setup.sh installs where node is
# missing. On a machine whose node is another version, the unit tests run a second time under
# Debian's node 18 (scripts/node18.sh: the archive's packages unpacked outside the clone), and the
# plain build adds the MCP tests under it to the e2e stage.
node18=OFF
if ./scripts/node18.sh --check; then
  echo "node here is $(node --version): the run above was the node 18 run"
elif [ "$(id -u)" -ne 0 ] && [ "${CI:-}" != true ]; then
  echo "not run under Debian's node 18: scripts/node18.sh needs root (the machine's node is $(node --version))"
else
  (cd web && ../scripts/node18.sh node node_modules/vitest/vitest.mjs run)
  node18=ON
fi

begin "plain build"
# Line tables only (-g1): failures still show file:line, and a cold compile of a heavy file takes
# about 30% less. Unity batches: a third less CPU from cold. Both stay in build/'s cache; a folder
# configured without them (the default) compiles each file on its own, which is what shows a file
# that lacks an include of its own. (One file at a time here cost as much as the batches and the
# check of each file below together: 2,830 CPU-s either way, 30 Dec 2026.)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_WERROR=ON -DQUIL_LINE_TABLES=ON \
  -DCMAKE_UNITY_BUILD=ON -DQUIL_NODE18="$node18" "${launcher[@]}" >/dev/null
# Every library and program, the benchmarks and the e2e tests; the unit and integration tests are
# built and run once, in the sanitized stage below.
cmake --build build -j"$jobs" --target quil_programs_and_e2e

# The fuzz targets' own build (clang, optimised, with the fuzzer's coverage) starts now beside the e2e
# tests, which mostly wait (under a third of a core on average), in the idle scheduling class: it gets
# only the CPU nothing else asks for, so the tests' windows and typing are not kept waiting (only niced,
# two of three cold runs on two cores had an e2e test lose a click or a key). On two cores it ends within
# their stage; where it does not, it goes on in whatever the stages after them leave. The fuzz stage at
# the end waits for it. Its CPU time counts in the stage it ends in.
fuzz_build_log=build/fuzz-build.log
fuzz_build_pid=""
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
if [ -x scripts/fuzz.sh ]; then
  setsid -w "${idle[@]}" ./scripts/fuzz.sh --build-only >"$fuzz_build_log" 2>&1 &
  fuzz_build_pid=$!
  background+=("$fuzz_build_pid")
fi

# Every C++ source compiled on its own by g++, syntax only, the unit and integration tests' too: the
# batches above would hide a file that lacks an include of its own, and only this build's compiler is
# g++ (the README's own build: g++, one file at a time). Files the build compiled alone (or first in
# a batch) are skipped: some 600 are left, half of them tests, which compile against a precompiled
# GoogleTest where they include it (some 1,250 CPU-s in all); in the idle class beside the e2e tests
# as the fuzz build is, and waited for before the fuzz stage.
each_file_log=build/each-file.log
setsid -w "${idle[@]}" ./scripts/check-each-file.sh build "$jobs" >"$each_file_log" 2>&1 &
each_file_pid=$!
background+=("$each_file_pid")

begin "plain tests (e2e)"
run_ctest build -j"$jobs" -L e2e --timeout 600

begin "sanitized build, web screens beside it"
# The screen tests: Debian's chromium on the built front end, PNGs under build/screens/; the account
# flows among them run against the real command layer, command-bridge-server, built by the plain
# stage above. They mostly wait on the browser (a quarter of a core on average), so they run beside
# the sanitized build, which runs at a lower priority and leaves them the CPU they ask for. Their
# output is shown once both are done.
screens_log=build/web-screens.log
setsid -w bash -c 'cd web && start=$(date +%s) &&
  QUIL_COMMAND_BRIDGE="$PWD/../build/desktop/lib/tests/command-bridge-server" npm run screens; code=$?
  echo "web screens took $(($(date +%s) - start)) s"; exit $code' >"$screens_log" 2>&1 &
screens_pid=$!
background+=("$screens_pid")
# Shared libraries: statically linked, each of the ~130 test programs carried its own copy of every
# library under the sanitizers, 15 GB in all, which filled a CI machine's disk; shared, the folder
# holds 3.5 GB and a test program links in a moment. Compiled by clang: the same build from cold took
# 3,246 CPU-s under clang 14 and 5,110 under g++ 12 (16 Dec 2026, -j8 on a loaded machine). The
# programs people run, and the e2e tests, are g++'s, from the plain stage above.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIL_SANITIZE=ON -DQUIL_WERROR=ON \
  -DQUIL_BENCH=OFF -DBUILD_SHARED_LIBS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "${launcher[@]}" >/dev/null
# Only what the unit and integration tests run (and the programs they start): the e2e tests and
# the demos are not run in this configuration, so they are not built in it either.
setsid -w nice -n 10 cmake --build build-asan -j"$jobs" --target quil_unit_integration_tests &
asan_build_pid=$!
background+=("$asan_build_pid")
screens_code=0
wait "$screens_pid" || screens_code=$?
asan_build_code=0
wait_raised "$asan_build_pid" || asan_build_code=$?
if [ "$asan_build_code" -ne 0 ]; then
  echo "== the sanitized build failed (exit $asan_build_code): see above" >&2
  exit "$asan_build_code"
fi
echo "== web screens (run beside the sanitized build)"
cat "$screens_log"
if [ "$screens_code" -ne 0 ]; then
  echo "== web screens failed (exit $screens_code): see above" >&2
  exit "$screens_code"
fi

begin "sanitized tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan -j"$jobs" -L 'unit|integration' --timeout 900

begin "each file on its own (g++)"
code=0
wait_raised "$each_file_pid" || code=$?
tail -n 2 "$each_file_log"
if [ "$code" -ne 0 ]; then
  cat "$each_file_log"
  echo "== a file does not compile on its own (exit $code): see above" >&2
  exit 1
fi

if [ -n "$fuzz_build_pid" ]; then
  begin "fuzz (short runs)"
  code=0
  wait_raised "$fuzz_build_pid" || code=$?
  if [ "$code" -ne 0 ]; then
    cat "$fuzz_build_log"
    echo "== the fuzz targets' build failed (exit $code): see above" >&2
    exit 1
  fi
  # Built: this configures again and runs them.
  ./scripts/fuzz.sh
fi
finish_stage
echo "== all tests passed"
