#!/usr/bin/env bash
# Builds everything and runs every test: a plain build (all labels) and a sanitized build
# (AddressSanitizer + UndefinedBehaviorSanitizer; unit and integration tests).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --timeout 600

echo "== sanitized build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIL_SANITIZE=ON -DQUIL_WERROR=ON \
  -DQUIL_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" -L 'unit|integration' --timeout 900

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz (short runs)"
  ./scripts/fuzz.sh
fi
echo "== all tests passed"
