#!/usr/bin/env bash
# Short libFuzzer runs over the readers of outside input, in their own clang build (build-fuzz).
# Any crash, sanitizer report or leak fails the run. QUIL_FUZZ_SECONDS sets the time per target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QUIL_FUZZ_SECONDS:-20}
jobs=${QUIL_JOBS:-$(nproc)}
targets=(base/fuzz/json_fuzz records/agent/agent_lines_fuzz engine/transport/rv_wire/fuzz_rv_wire engine/fuzz_handshake engine/fuzz_session engine/transfer/fuzz_transfer)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIL_FUZZ=ON -DQUIL_SANITIZE=ON -DQUIL_WERROR=ON -DQUIL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]##*/}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A few seeds and a dictionary, so the short run reaches records and their errors quickly.
mkdir -p "$work/corpus"
printf '%s' '{"id":"a","note":null,"count":4294967295,"blob":"AA==","inner":[{"input":true,"level":7}]}' >"$work/corpus/1"
printf '%s' '["a",null,1,-2,0.5,"+/8=",[[true]],{"k":"v"},{"always":null},[[1,2,3,4,5,6,7,8],[]],[1e-7,"\u00e9"]]' >"$work/corpus/2"
printf '%s' '{"action":"wait","duration":2,"x":[[[{"y":{}}]]]}' >"$work/corpus/3"
printf '%s' '[{"id":"b","extra":{"a":[1,2,{"b":"\ud83d\ude00"}]},"mode":"never"}]' >"$work/corpus/4"
printf '%s' '{"id":7,"call":"act","args":{"session":"s","actions":[{"action":"left_click","ref":3},["zoom",[0,0,9,9],null]],"screenshot":{"never":null}},"client":["c","1",null],"progress":"t"}' >"$work/corpus/5"
printf '%s' '{"progress":{"t":1},"done":2,"total":null,"message":"m"}' >"$work/corpus/6"
cat >"$work/dict" <<'DICT'
"\"call\""
"\"args\""
"\"client\""
"\"progress\""
"\"quilmar\""
"\"cancel\""
"\"session\""
"\"actions\""
"\"outcome\""
"{"
"}"
"["
"]"
":"
","
"null"
"true"
"false"
"\"id\""
"\"note\""
"\"count\""
"\"blob\""
"\"inner\""
"\"labels\""
"\"mode\""
"\"key\""
"\"extra\""
"\"action\""
"\"input\""
"\"level\""
"\\u"
"\\ud800"
"1e400"
"-0"
"18446744073709551616"
DICT

for t in "${targets[@]}"; do
  echo "fuzzing ${t##*/} for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/$t" -max_total_time="$seconds" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
    -dict="$work/dict" -print_final_stats=1 "$work/corpus" 2>"$work/log" || { tail -n 60 "$work/log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "$work/log" || true
done
