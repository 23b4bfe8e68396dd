#!/usr/bin/env bash
# Short libFuzzer runs over the readers of outside input, in their own clang build (build-fuzz).
# Any crash, sanitizer report or leak fails the run. QUIL_FUZZ_SECONDS sets the time per target,
# QUIL_JOBS how many targets run at once (default: one per core). With --build-only it builds the
# targets and stops (the test command builds them early, beside tests that mostly wait).
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=false
case "${1:-}" in
  "") ;;
  --build-only) build_only=true ;;
  *) echo "usage: $0 [--build-only]" >&2; exit 2 ;;
esac

seconds=${QUIL_FUZZ_SECONDS:-20}
jobs=${QUIL_JOBS:-$(nproc)}

# shellcheck source=scripts/ccache-env.sh
. scripts/ccache-env.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIL_FUZZ=ON -DQUIL_SANITIZE=ON -DQUIL_WERROR=ON -DQUIL_BENCH=OFF "${launcher[@]}" >/dev/null
# Every executable CMake links with the fuzzer is listed there ("name path seeds" a line), so a
# target that any folder adds is built and run without being named here.
names=()
paths=()
seed_dirs=()
while read -r name path seeds; do
  names+=("$name")
  paths+=("$path")
  seed_dirs+=("$seeds")
done <build-fuzz/fuzz-targets.txt
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets found in build-fuzz/fuzz-targets.txt" >&2
  exit 1
fi
cmake --build build-fuzz -j"$jobs" --target "${names[@]}"
if $build_only; then exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Seeds and a dictionary shared by every target, for the readers of JSON; each target adds valid
# inputs of its own format from its seed folder (and its own dictionary entries, if it keeps any).
mkdir -p "$work/corpus"
printf '%s' '{"id":"a","note":null,"count":4294967295,"blob":"AA==","inner":[{"input":true,"level":7}]}' >"$work/corpus/1"
printf '%s' '["a",null,1,-2,0.5,"+/8=",[[true]],{"k":"v"},{"always":null},[[1,2,3,4,5,6,7,8],[]],[1e-7,"\u00e9"]]' >"$work/corpus/2"
printf '%s' '{"action":"wait","duration":2,"x":[[[{"y":{}}]]]}' >"$work/corpus/3"
printf '%s' '[{"id":"b","extra":{"a":[1,2,{"b":"\ud83d\ude00"}]},"mode":"never"}]' >"$work/corpus/4"
printf '%s' '{"id":7,"call":"act","args":{"session":"s","actions":[{"action":"left_click","ref":3},["zoom",[0,0,9,9],null]],"screenshot":{"never":null}},"client":["c","1",null],"progress":"t"}' >"$work/corpus/5"
printf '%s' '{"progress":{"t":1},"done":2,"total":null,"message":"m"}' >"$work/corpus/6"
printf '%s' '{"access_token":"a\u0041","refresh_token":"r","expires_in":60,"me":["i","e","n","in","unlocked"],"qr_book":{"scope":"account-book-v1","book_version":-1,"mac":"AA=="}}' >"$work/corpus/7"
printf '%s' '{"t":"assistance_answer","command_id":"c","connection_generation":1,"lease":["b","l",[1,2],3,4,5,[6],"n","windows"],"req":"r","accept":true,"perms":[],"receipt":{"message":[],"signature":[],"key_id":[1,2,3,4,5,6,7,8]}}' >"$work/corpus/8"
printf '%s' '{"t":"set_account_blocks","expected_account":"a","entries":[["i","k","+f00",null,"d","s"]],"keys":[[[1,2,3,4,5,6,7,8],[9]]],"epoch":"+12","access_floors":{"ab":1}}' >"$work/corpus/9"
printf '%s' '{"t":"assistance_result","command_id":"c","connection_generation":3,"operation":"sign","authority_nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,255],"data":{"lease":{}},"error":null}' >"$work/corpus/10"
printf '%s' '{"t":"owner_binding_result","command_id":"c","connection_generation":1,"account_id":"a","binding":["a","h","s","n","windows",null,[1,3,"2024-02-29T10:00:00.5Z",true,{"aaaa":[1,true,["view"],false]}]]}' >"$work/corpus/11"
printf '%s' '{"t":"request_shown_result","command_id":"c","connection_generation":2,"worker_generation":"w","req":"r","received_us":5,"deadline_at":null}' >"$work/corpus/12"
printf '%s' '{"host_key":"hk","x":[1,{"y":null}],"secret":"s\u0041"}' >"$work/corpus/13"
printf '%s' '{"id":"i","authority_nonce":"n","claim_id":"c","host_key":"h","viewer_key":"v","helper_account":"a","helper_session":"s","helper_jkt":"j","helper_email":"e","expires_at":-1,"approved_at":1,"key_id":"k","signature":"AA=="}' >"$work/corpus/14"
printf '%s' '["i","claimed","n","h","pc","windows",9,"c","a","s","j","e","v",null,"d",1,0,null]' >"$work/corpus/15"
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
"\"t\""
"\"password_result\""
"\"assistance_result\""
"\"device_grants_result\""
"\"owner_binding_result\""
"\"request_shown_result\""
"\"access_policy\""
"\"command_id\""
"\"connection_generation\""
"\"authority_nonce\""
"\"access_facts\""
"\"secret\""
"\"host_key\""
"\"t\""
"\"lease\""
"\"command_id\""
"\"connection_generation\""
"\"assistance_probe\""
"\"assistance_heartbeat\""
"\"set_device_grant\""
"\"owner_binding\""
"rumble-on"
"layout-set"
"ctrl-alt-del"
"display"
"view"
"agent"
"pad-kind"
DICT

# Each run is one process on one core (libFuzzer without -jobs), so as many run side by side as
# there are cores; each keeps its own full time. A summary is printed as each one ends, a failing
# one's log in full, and the others still running are stopped.
run_target() {
  local i=$1
  # Each target starts from its own seeds and the shared ones in a corpus of its own, so what one
  # finds does not crowd the next one's start.
  mkdir -p "$work/corpus-$i"
  cp "$work/corpus/"* "$work/corpus-$i/"
  cp "${seed_dirs[$i]}/"* "$work/corpus-$i/"
  cat "$work/dict" >"$work/dict-$i"
  if [ -f "${seed_dirs[$i]}.dict" ]; then cat "${seed_dirs[$i]}.dict" >>"$work/dict-$i"; fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    exec "${paths[$i]}" -max_total_time="$seconds" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
    -dict="$work/dict-$i" -print_final_stats=1 "$work/corpus-$i" 2>"$work/log-$i"
}
declare -A running=()  # pid -> target index
finish_one() {
  local pid code=0
  wait -n -p pid "${!running[@]}" || code=$?
  local i=${running[$pid]}
  unset "running[$pid]"
  if [ "$code" -ne 0 ]; then
    echo "fuzz target ${names[$i]} failed (exit $code):"
    tail -n 60 "$work/log-$i"
    for other in "${!running[@]}"; do kill "$other" 2>/dev/null || true; done
    wait || true
    exit 1
  fi
  echo "fuzzed ${names[$i]} for ${seconds}s"
  grep -E '^stat::number_of_executed_units|^Done|cov: ' "$work/log-$i" | tail -n 2 || true
}
for i in "${!names[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do finish_one; done
  run_target "$i" &
  running[$!]=$i
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done
