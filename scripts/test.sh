#!/usr/bin/env bash
# Builds everything and runs every test: a plain build (every program, the benchmarks and the e2e
# tests, which it runs) and a sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer; the unit
# and integration tests), then short fuzz runs.
# Each configuration has a build folder of its own; the time of each stage is printed at the end,
# whether the run passed or not.
# CI's limit: `.ci/run` on a cold clone pinned to two cores stays under 40 minutes. Measured on
# 15 Dec 2026 with a fresh clone, an empty ccache folder and `taskset -c 0,1` (nproc 2), while other
# builds loaded the machine's six other cores and its memory bandwidth (so on the high side):
#   one file at a time, every test built twice: setup 9 s, plain build 1884 s, plain tests 148 s,
#     sanitized build 1353 s, sanitized tests 139 s, fuzz 485 s; total 4018 s (67 min);
#   as now (unity batches and -g1 everywhere, the unit and integration tests built and run only under
#     the sanitizers, fuzz targets side by side): setup 39 s, plain build 584 s, e2e tests 72 s,
#     sanitized build 1081 s, sanitized tests 95 s, fuzz 390 s (stopped by a finding after 18 of 25
#     targets; the other seven add about a minute); total 2261 s (38 min).
#   the same again later, with fewer other builds beside it and every fuzz target run: setup 7 s,
#     plain build 341 s, e2e tests 65 s, sanitized build 837 s, sanitized tests 97 s, fuzz 461 s;
#     total 1808 s (30 min).
# When it grows, make the build cheaper (ccache outside the clone, unity batches, less debug info,
# ctest -j), never drop tests.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
stage_start=0
stage_name=""
run_start=$(date +%s)
begin() {
  finish_stage
  stage_name=$1
  stage_start=$(date +%s)
  echo "== $stage_name"
}
finish_stage() {
  if [ -n "$stage_name" ]; then
    stages+=("$(printf '%-22s %4ds' "$stage_name" $(($(date +%s) - stage_start)))")
    stage_name=""
  fi
}
report() {
  local code=$?
  finish_stage
  echo "== stage times"
  for s in "${stages[@]}"; do echo "  $s"; done
  printf '  %-22s %4ds\n' "total" $(($(date +%s) - run_start))
  return $code
}
trap report EXIT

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

begin "web screens"
# Debian's chromium on the built front end, PNGs under build/screens/; the account flows among them
# run against the real command layer: command-bridge-server, built by the plain stage above.
(
  cd web
  QUIL_COMMAND_BRIDGE="$PWD/../build/desktop/lib/tests/command-bridge-server" npm run screens
)

begin "plain tests (e2e)"
ctest --test-dir build -j"$jobs" -L e2e --timeout 600

begin "sanitized build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIL_SANITIZE=ON -DQUIL_WERROR=ON \
  -DQUIL_BENCH=OFF "${launcher[@]}" >/dev/null
# Only what the unit and integration tests run (and the programs they start): the e2e tests and
# the demos are not run in this configuration, so they are not built in it either.
cmake --build build-asan -j"$jobs" --target quil_unit_integration_tests

begin "sanitized tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" -L 'unit|integration' --timeout 900

if [ -x scripts/fuzz.sh ]; then
  begin "fuzz (short runs)"
  ./scripts/fuzz.sh
fi
finish_stage
echo "== all tests passed"
