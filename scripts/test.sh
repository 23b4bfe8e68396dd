#!/usr/bin/env bash
# Builds everything and runs every test: a plain build (every program, the benchmarks and the e2e
# tests, which it runs) and a sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer; the unit
# and integration tests), then short fuzz runs.
# Each configuration has a build folder of its own; the time of each stage is printed at the end,
# whether the run passed or not.
# CI's limit is 90 minutes for `.ci/run`; the aim is a cold run on two cores under 45 minutes.
# Measured on 15 Dec 2026 with a fresh clone, an empty ccache folder and `taskset -c 0,1` (nproc 2),
# while other builds loaded the machine's six other cores and its memory bandwidth (so on the high side):
#   one file at a time, every test built twice: setup 9 s, plain build 1884 s, plain tests 148 s,
#     sanitized build 1353 s, sanitized tests 139 s, fuzz 485 s; total 4018 s (67 min);
#   as now (unity batches and -g1 everywhere, the unit and integration tests built and run only under
#     the sanitizers, fuzz targets side by side): setup 39 s, plain build 584 s, e2e tests 72 s,
#     sanitized build 1081 s, sanitized tests 95 s, fuzz 390 s (stopped by a finding after 18 of 25
#     targets; the other seven add about a minute); total 2261 s (38 min).
#   the same again later, with fewer other builds beside it and every fuzz target run: setup 7 s,
#     plain build 341 s, e2e tests 65 s, sanitized build 837 s, sanitized tests 97 s, fuzz 461 s;
#     total 1808 s (30 min).
# 16 Dec 2026, after the desktop program, its screens and their tests had grown the tree: a fresh clone
# as root with CI=true, an empty ccache and three cores shared with other jobs passed every stage in
# 95 min: setup 33 s, web tests 50 s, plain build 1531 s, web screens 705 s, e2e 193 s, sanitized
# build 2652 s, sanitized tests 215 s, fuzz 342 s; 10,617 CPU-s in all. Parts measured alone since
# (CCACHE_DISABLE=1, -j2 under `taskset -c 6,7`, the machine's other cores loaded 4-7 times over, so
# only the CPU-seconds, user + system, compare):
#   - the web screens, 119 tests: 1552 s wall but 395 CPU-s, a quarter of a core; the rest is waiting
#     on the browser. They now run beside the sanitized build (niced), so their wall time leaves the run.
#   - the sanitized build's first 125 of 551 steps (base and platform): 975 CPU-s under g++ 12 (two
#     steps stopped half way among them, on a busier machine), 688 CPU-s under clang 14: about 30%
#     less. One unity batch of tests (json_tests): 25.2 CPU-s under g++, 14.4 under clang (g++'s front
#     end alone 11.0). The sanitized build under clang is the largest lever left; it wants one whole
#     run of the unit and integration tests under clang's sanitizers before CI relies on it.
#   - no gain: gtest and gmock as a precompiled header (25.2 -> 24.1 CPU-s on that batch), ld.lld or
#     ld.gold in place of ld.bfd (2.2 vs 2.3 CPU-s to link platform_http_tests), -O1 (slower than -O0).
# Each stage now prints its CPU-seconds beside its wall time (see the end of a run).
# 16 Dec 2026 again, a fresh clone as root with CI=true, an empty ccache, `taskset -c 6,7` (nproc 2) with
# other test runs on the machine for most of it: every stage passed in 5045 s (84 min), 8,596 CPU-s:
#   setup 16 s, web tests 71 s, plain build 1066 s (2,071 CPU-s), e2e 314 s, sanitized build with the
#   screens beside it 2815 s (4,979 CPU-s), sanitized tests 279 s, fuzz 484 s (919 CPU-s, its own build
#   included). Two cores kept busy the whole time would still need 72 min: under 45 min wants the CPU cut
#   by more than a third, the sanitized build first.
# 16 Dec 2026, later, with the sanitized stage under clang as shared libraries: the same conditions
# (a fresh clone under /root as root, CI=true, an empty ccache, `taskset -c 6,7`, two other whole test
# runs and two engineers' builds on the machine) reached the sanitized tests in 3406 s and 5,669 CPU-s:
# setup 18 s, web tests 102 s, plain build 1447 s (2,693 CPU-s), e2e 324 s, sanitized build with the
# screens beside it 1515 s (2,639 CPU-s, against 2,815 s and 4,979 CPU-s before). One screen test
# timed out there under the load and the run stopped; with the sanitized tests and fuzz as measured
# before (about 280 s and 480 s), the whole is about 70 min and 7,300 CPU-s, still over 45 min.
# 16 Dec 2026, evening: fresh clones as root with CI=true, each with an empty ccache of its own, pinned
# to two cores (`taskset -c 3,4`) while other builds and benchmarks loaded the other six (load 3-10):
#   setup 13 s (16 CPU-s), web tests 61 s (74), plain build 955 s (1,879), e2e 342 s (125), sanitized
#   build with the screens beside it 1500 s (2,624), sanitized tests 358 s (564), fuzz 572 s (1,066,
#   its build included): about 63 min and 6,350 CPU-s; two cores busy throughout would need 53 min.
#   Tried and taken back: the sanitized build beside the e2e tests and screens, the fuzz build beside
#   the sanitized tests: two e2e tests failed on two cores (typed text lost, a round past 300 s).
# 16 Dec 2026, night, on a fresh eight-core machine (the earlier runs shared theirs with builds and
# benchmarks), fresh clones as root with CI=true, empty ccaches, two cores each by `taskset`, one to three
# such runs side by side:
#   as before: setup 54 s (packages installed), web tests 44 s, plain build 699 s (1,379 CPU-s), e2e 265 s
#     (76), sanitized build with the screens beside it 996 s (1,842; the screens alone 345 s), sanitized
#     tests 200 s (264), fuzz with its own build 472 s (904): about 45.5 min;
#   the fuzz build beside the e2e tests (niced, later in the idle class): e2e 278-294 s (the build's
#     ~390 CPU-s in them), fuzz runs 280 s (532); the final code: setup 9 s, web tests 42 s, plain build
#     758 s (1,503), e2e 294 s (469), sanitized build and screens 953 s (1,759), sanitized tests 213 s
#     (297), fuzz runs ~280 s: about 42.5 min and 4,600 CPU-s.
#   Measured and not kept: the screens in two browsers at once (the stage took 994 s against 996 s: the
#   sanitized build sets its length); precompiled headers for the sanitized build (one per target: its
#   objects 20% cheaper, but the headers themselves cost more than that saved).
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
# that lacks an include of its own.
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
if [ -x scripts/fuzz.sh ]; then
  idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  setsid -w "${idle[@]}" ./scripts/fuzz.sh --build-only >"$fuzz_build_log" 2>&1 &
  fuzz_build_pid=$!
  background+=("$fuzz_build_pid")
fi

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
nice -n 10 cmake --build build-asan -j"$jobs" --target quil_unit_integration_tests
screens_code=0
wait "$screens_pid" || screens_code=$?
echo "== web screens (run beside the sanitized build)"
cat "$screens_log"
if [ "$screens_code" -ne 0 ]; then
  echo "== web screens failed (exit $screens_code): see above" >&2
  exit "$screens_code"
fi

begin "sanitized tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan -j"$jobs" -L 'unit|integration' --timeout 900

if [ -n "$fuzz_build_pid" ]; then
  begin "fuzz (short runs)"
  code=0
  wait "$fuzz_build_pid" || code=$?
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
