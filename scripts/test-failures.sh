#!/usr/bin/env bash
# test-failures.sh BUILD_DIR
# After a CTest run that failed: one short entry per failed test, its name and the first line that
# says why (a GoogleTest failure with its message, a sanitizer's report, the watcher's "still running",
# or else the output's last lines), read from CTest's own log of the run. The whole output of each
# failed test is printed above this by CTest; this is the list to start from.
set -u
dir=$1/Testing/Temporary
[ -f "$dir/LastTest.log" ] || exit 0
failed=$(sed -n 's/^[0-9]*://p' "$dir/LastTestsFailed.log" 2>/dev/null)
[ -n "$failed" ] || exit 0
echo "== failed tests, each with its first failing line"
for name in $failed; do
  awk -v name="$name" '
    # One section per test: "N/M Test: name" ... "Output:" ... "<end of output>".
    $0 ~ ("^[0-9]+/[0-9]+ Test: " name "$") { mine = 1; out = 0; next }
    mine && /^Output:$/ { out = 1; getline; next }
    mine && out && /^<end of output>$/ { out = 0; mine = 0; done = 1; next }
    mine && out {
      n++; line[n] = $0
      if (!why) {
        if ($0 ~ /==== test-watch: still running/) { why = n; more = 0 }
        else if ($0 ~ /: Failure$/) { why = n; more = 3 }
        else if ($0 ~ /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|terminate called|Assertion .* failed/) { why = n; more = 1 }
      }
      if (!failed_at && $0 ~ /^\[  FAILED  \]/) failed_at = n
    }
    END {
      printf "  %s\n", name
      if (!why && failed_at) { why = failed_at; more = 0 }
      if (why) {
        for (i = why; i <= why + more && i <= n; i++) if (line[i] != "") printf "      %s\n", substr(line[i], 1, 300)
      } else {
        from = n > 3 ? n - 2 : 1
        for (i = from; i <= n; i++) printf "      %s\n", substr(line[i], 1, 300)
      }
    }
  ' "$dir/LastTest.log"
done
