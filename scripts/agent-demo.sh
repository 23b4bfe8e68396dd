#!/bin/sh
# Demo: agentd (the agent server over a stand-in desktop) serves the real agent pipe under its
# default name; quilmar-cli, placed beside it, calls list_computers through it and passes the real
# gates (switched on, client approved by the stand-in front end). Shows the answer, the front end's
# events and the policy file that the approval wrote.
#
#   scripts/agent-demo.sh [build folder, default build]
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# The bridge serves only a desktop program that runs from its own folder.
cp "$build/cli/quilmar-cli" "$build/desktop/mcp/agentd" "$work/"
"$work/agentd" --data "$work/data" --logs "$work/logs" --home "$work" \
  --catalog '[{"id":"c1","name":"Office","os":"Windows"},{"id":"c2","name":"Lab","os":"Linux"}]' \
  --allow c2 >"$work/events" &
pid=$!
for _ in $(seq 100); do grep -q '^agentd ready' "$work/events" 2>/dev/null && break; sleep 0.05; done
echo '$ quilmar-cli list_computers'
"$work/quilmar-cli" list_computers | tee "$work/answer"
echo '--- front-end events'
cat "$work/events"
# The approval names the program that started quilmar-cli (its parent, checked through /proc), since
# an AI client runs the bridge as its own child: here that is the shell running this script.
echo "(the client approved above is the program that started quilmar-cli, as an AI app starts it: in this"
echo " demo the shell running this script, so its path is the shell's)"
echo '--- policy.json'
cat "$work/data/mcp/policy.json"; echo
# What the step says it shows: the allowed computer listed and the other left out, and the approval kept.
fail() { echo "agent demo: $*" >&2; exit 1; }
grep -q '"isError": false' "$work/answer" || fail "list_computers answered with an error"
grep -q '"id": "c2"' "$work/answer" || fail "the allowed computer Lab is not listed"
! grep -q '"id": "c1"' "$work/answer" || fail "the computer agents may not use is listed"
grep -q '"name": "quilmar-cli"' "$work/data/mcp/policy.json" || fail "policy.json keeps no approved client"
