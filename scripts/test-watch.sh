#!/usr/bin/env bash
# test-watch.sh SECONDS PROGRAM [ARGS...]
# Runs one test program for CTest. If it is still running after SECONDS (set a little under the
# test's CTest timeout), it prints what every process of the test is doing (each thread's stack,
# taken with gdb) and then ends them, so a hang says what it was waiting for instead of only
# "Timeout". Otherwise it is the test program: same output, same exit status, same signal.
set -u
deadline=$1
shift

# The test program and everything it started, parents first.
tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do tree "$child"; done
}

stacks() {
  local pid
  for pid in "$@"; do
    echo "---- process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-300)"
    if command -v gdb >/dev/null 2>&1; then
      # Bounded: a sanitized binary's symbols take a while to read, and ctest's own timeout follows.
      timeout 40 gdb -p "$pid" -batch -nx -q -ex 'set pagination off' -ex 'set print thread-events off' \
        -ex 'thread apply all bt 25' 2>&1 | grep -E '^(Thread |#[0-9])' | head -400
    else
      echo "(gdb is not installed: no stacks)"
    fi
  done
}

"$@" &
child=$!

(
  # The sleep is ended with the watcher, so nothing of it holds the test's output open.
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "$deadline" </dev/null >/dev/null 2>&1 &
  nap=$!
  wait "$nap"
  kill -0 "$child" 2>/dev/null || exit 0
  pids=$(tree "$child")
  {
    echo
    echo "==== test-watch: still running after ${deadline} s; the stacks of its processes follow ===="
    # At most six processes: the test program and the first it started are where a hang shows.
    # shellcheck disable=SC2086
    stacks $(echo $pids | tr ' ' '\n' | head -6)
    echo "==== test-watch: ending the test after ${deadline} s (its stacks are above) ===="
  } >&2
  # Ended as a timeout, the whole tree at once (a helper left behind would hold the run's output open).
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null
) &
watch=$!

wait "$child"
code=$?
kill "$watch" 2>/dev/null
wait "$watch" 2>/dev/null
if [ "$code" -gt 128 ] && [ "$code" -lt 160 ]; then
  # Died by a signal: die by the same one, so CTest still says "Subprocess aborted" or "SEGFAULT".
  sig=$((code - 128))
  trap - "$sig" 2>/dev/null
  kill -s "$sig" $$
fi
exit "$code"
