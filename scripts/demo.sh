#!/usr/bin/env bash
# Builds what the demo runs and runs it: docs/demo.md says what it shows.
# The build folder is the test command's own, configured the same way (ccache outside the clone when
# it is installed, unity batches, line tables), so the demo and scripts/test.sh share what they
# compile; the target `quil_demo` holds only the programs below, with the e2e tests whose pictures the
# demo shows, and none of the other tests or the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# shellcheck source=scripts/ccache-env.sh
. scripts/ccache-env.sh
logs=build/demo-logs
mkdir -p "$logs"
# quiet <name> <command...>: a step whose log lines would bury what it shows; its standard error goes
# to build/demo-logs/<name>.log. When it fails, the demo ends with the log's last lines shown.
quiet() {
  local log=$logs/$1.log
  shift
  "$@" 2>"$log" && return 0
  local code=$?
  echo "== failed (exit $code): $*; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit "$code"
}
# shown <picture|-> <test program> [args...]: runs one of the e2e tests whose pictures the demo shows,
# its output in build/demo-logs/<program>.log. Returns 0 when it passed (and left <picture>); 1 when
# it skipped itself, as a test does outside CI when a component it starts is missing on this machine,
# after printing the test's own reason. A failure ends the demo with the test's last lines shown.
shown() {
  local picture=$1 prog=$2
  shift 2
  local name log
  name=$(basename "$prog")
  log=$logs/$name.log
  [ "$picture" = - ] || rm -f "$picture"
  if ! "$prog" "$@" >"$log" 2>&1; then
    echo "== $name failed; what it found wrong, then its last lines ($log):" >&2
    grep -A5 ': Failure$' "$log" | cut -c1-400 >&2 || true
    echo "..." >&2
    tail -n 20 "$log" | cut -c1-400 >&2
    exit 1
  fi
  if grep -q '^\[  SKIPPED \]' "$log"; then
    echo "not shown here: $name skipped itself, saying:"
    awk '/: Skipped$/ {on = 1; next} /^\[  SKIPPED \]/ {on = 0} on && NF' "$log" | sort -u | sed 's/^/  /'
    return 1
  fi
  if [ "$picture" != - ] && [ ! -f "$picture" ]; then
    echo "== $name passed but left no $picture; its last lines ($log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
start=$(date +%s)
# The web front end first, as scripts/test.sh builds it: tervane-desktop compiles web/dist in when it exists.
(
  cd web
  npm ci --no-audit --no-fund --loglevel=error
  npm run build >"../$logs/web-build.log" 2>&1 || { tail -n 40 "../$logs/web-build.log" >&2; exit 1; }
)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_WERROR=ON -DQUIL_LINE_TABLES=ON \
  -DCMAKE_UNITY_BUILD=ON "${launcher[@]}" >"$logs/configure.log"
cmake --build build -j"$(nproc)" --target quil_demo
echo "== built what the demo runs in $(($(date +%s) - start)) s"
./build/tools/demo/quil-demo "$@"
echo "== the host worker: its status line before and after the app switches requests off"
./tools/demo/worker-status.sh build
echo "== the host worker hosts: a viewer asks, the app shows and accepts the request, the session shows in the status and ends"
quiet worker-hosting ./tools/demo/worker-hosting.sh build
echo "== access policy: the host bound to an account, a granted viewer admitted without a question; then a permanent password"
quiet worker-policy ./tools/demo/worker-policy.sh build
echo "== the account server stand-in over HTTPS: an authorised GET /v1/me, then the same proof replayed"
./build/tools/account-server/account-demo
echo "== live lanes: two devices of one account; one views a computer, the other lists it in use"
./build/tools/account-server/account-live-demo
echo "== the account session: password sign-in, a private keyring, one refresh for two calls, resume after a restart"
./tools/demo/account-session-demo.sh build
echo "== the account commands as the front end calls them: register with an authenticator, sign in with its code, auth_me"
./tools/demo/account-session-demo.sh build auth-commands-demo
echo "== the address book's keys on two desktops: set-up and recovery code on the first, recovery with the code on the second"
./build/desktop/account/book-keys-demo
echo "== QR sign-in: a second desktop shows a code, the first approves it, the second opens the address book without the recovery code"
./build/desktop/account/qr-sign-in-demo
echo "== the address book on two clients at once: both edit the same version, one save is refused and merged, both end with the same book; then which computers are online"
./tools/demo/two-clients.sh build
echo "== an AI agent's call through quilmar-cli and the agent pipe to the agent server"
./scripts/agent-demo.sh build
echo "== an AI agent's files: upload_files to a host over real engines, download_files back, byte for byte"
if shown - ./build/tests/e2e/agent-files/agent_files_e2e; then
  grep "^the agent's" "$logs/agent_files_e2e.log"
fi
echo "== an AI agent through quilmar-cli opens a session on a host with a window (consent, the first screenshot), then clicks its button and types into its field; on the accessibility bus it types by keys and by paste with the field read back, switches the layout, and lists the window's elements"
if shown build/tests/e2e/agent-act/act_e2e_result.jpg ./build/tests/e2e/agent-act/agent_act_e2e; then
  mkdir -p demo-out
  cp build/tests/e2e/agent-act/act_e2e_result.jpg demo-out/agent-act-result.jpg
  cp build/tests/e2e/agent-act/act_e2e_result.jpg.png demo-out/agent-act-screen.png
  echo "the agent's session opened and acted (the button clicked, \"hello\" typed into the field): its closing screenshot is demo-out/agent-act-result.jpg, the host's screen demo-out/agent-act-screen.png"
  echo "what the agent was told in another session, on the accessibility bus, while typing \"Hello world!\" (by keys, by paste, then \"!\" in another layout), switching the layout and inspecting:"
  grep -v '^Screenshot ' build/tests/e2e/agent-act/act_e2e_result.jpg.typing.txt
fi
echo "== remote help: a helper's viewer and the host worker, then the regular host coming back"
quiet quil-assistance-demo ./build/tools/demo/quil-assistance-demo | { grep -v '^[0-9][0-9]:' || true; }
echo "== remote help received on this computer: the host side starts it in process and prints the code and the status"
quiet quil-receive-help-demo ./build/tools/demo/quil-receive-help-demo | { grep -v '^[0-9][0-9]:' || true; }
echo "== a whole remote-help round: the helper types the receiving computer's code, the person accepts, the helper sees the receiving screen, the end, the report sent once; and a decline with a report (hosted in process, then through tervane-host)"
if shown - ./build/tests/e2e/desktop-assistance/desktop_assistance_inprocess_round_e2e &&
  shown build/screens/assistance-worker-helper-view.png \
    ./build/tests/e2e/desktop-assistance/desktop_assistance_worker_round_e2e; then
  mkdir -p demo-out
  cp build/screens/assistance-worker-helper-view.png demo-out/remote-help-helper-view.png
  echo "both rounds ran: the helper's view of the receiving screen is demo-out/remote-help-helper-view.png"
fi
echo "== tervane-service: install, boot, a worker that keeps dying, the back-off, uninstall"
./tools/demo/service-demo.sh build
echo "== the desktop hosts through the host service: the service installed, its link drives the worker, a viewer's request accepted through it"
if [ "$(id -u)" -eq 0 ]; then
  quiet desktop-link ./tools/demo/desktop-link.sh build | { grep -v '^[0-9][0-9]:' || true; }
else
  echo "not shown here: this step needs root (the desktop's link uses the host service's pipe only when root serves it); run it as root: sudo tools/demo/desktop-link.sh build"
fi
echo "== the desktop hosts in its own process: a viewer asks, is shown and accepted, and comes back by its pair without asking; then a second desktop connects to it by its address (engine_connect) and prints its state messages"
quiet quil-desktop-hosting-demo ./build/tools/demo/quil-desktop-hosting-demo | { grep -v '^[0-9][0-9]:' || true; }
echo "== the session pill: on the host's screen, and kept out of the picture the host's capture hands a viewer"
quiet quil-pill-demo ./build/tools/demo/quil-pill-demo
echo "== tervane-desktop: the main window on an Xvfb of its own, saved as a picture"
./tools/demo/desktop-shot.sh build
echo "== tervane-desktop connects from its main window: address and password typed in, the host's screen in the new tab, a file copied on the host in a toast, End"
rm -f build/screens/desktop-view-file-offer.png
if shown build/screens/desktop-view-connected.png ./build/tests/e2e/desktop-view/desktop_view_e2e --gtest_filter='*/x1'; then
  mkdir -p demo-out
  cp build/screens/desktop-view-connected.png demo-out/desktop-view-tab.png
  cp build/screens/desktop-view-file-offer.png demo-out/desktop-view-file-offer.png
  echo "connected in the main window: the tab with the host's screen is demo-out/desktop-view-tab.png, the toast of a file copied there demo-out/desktop-view-file-offer.png"
fi
echo "== tervane-desktop hosts: a viewer asks, the request window shows its code, the person accepts, the session pill comes up (its place filled in the viewer's picture), End in the pill ends it"
rm -f build/screens/desktop-incoming-*.png
if shown build/screens/desktop-incoming-host-pill.png ./build/tests/e2e/desktop-incoming/desktop_incoming_e2e; then
  mkdir -p demo-out
  for shot in host-request host-pill viewer-pill host-ended; do
    cp "build/screens/desktop-incoming-$shot.png" "demo-out/desktop-incoming-$shot.png"
  done
  echo "the request window: demo-out/desktop-incoming-host-request.png; the pill on the host's screen: demo-out/desktop-incoming-host-pill.png, in the viewer's picture: demo-out/desktop-incoming-viewer-pill.png; after End: demo-out/desktop-incoming-host-ended.png (in Russian, on the Settings page: the run switches the main window's language there to show that the pill follows it)"
fi
echo "== one-time help in tervane-desktop: the person asks for a code on the sign-in screen, a helper joins by it, the person accepts, the pill keeps the help alive, End in the pill, then a report from the page"
rm -f build/screens/desktop-help-*.png
if shown build/screens/desktop-help-person-reported.png ./build/tests/e2e/desktop-assistance/desktop_help_round_e2e; then
  mkdir -p demo-out
  for shot in person-code person-request person-alive helper-alive person-reported; do
    cp "build/screens/desktop-help-$shot.png" "demo-out/desktop-help-$shot.png"
  done
  echo "the code: demo-out/desktop-help-person-code.png; the request: demo-out/desktop-help-person-request.png; the help running on both screens: demo-out/desktop-help-person-alive.png, demo-out/desktop-help-helper-alive.png; ended and reported: demo-out/desktop-help-person-reported.png"
fi
echo "== the demo is done. To use Quilmar for real on this computer (the programs above are built, the app's screens included):"
echo "  build/tools/rendezvous/quil-rendezvous &                                   # a rendezvous server and relay of your own"
echo "  TERVANE_RV=127.0.0.1:21700 TERVANE_API_URL=/ build/desktop/app/tervane-desktop  # the app, without an account service"
echo "then press \"Continue without an account\". Two computers, an account service, the host service and AI clients: README.md."
