#!/usr/bin/env bash
# Builds what the demo runs and runs it: see the README for what it shows.
# The build folder is the test command's own, configured the same way (ccache outside the clone when
# it is installed, unity batches, line tables), so the demo and scripts/test.sh share what they
# compile; the target `quil_demo` holds only the programs below, none of the tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# shellcheck source=scripts/ccache-env.sh
. scripts/ccache-env.sh
start=$(date +%s)
# The web front end first, as scripts/test.sh builds it: tervane-desktop compiles web/dist in when it exists.
(
  cd web
  npm ci --no-audit --no-fund --loglevel=error
  npm run build >/dev/null
)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_WERROR=ON -DQUIL_LINE_TABLES=ON \
  -DCMAKE_UNITY_BUILD=ON "${launcher[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target quil_demo
echo "== built what the demo runs in $(($(date +%s) - start)) s"
./build/tools/demo/quil-demo "$@"
echo "== the host worker: its status line before and after the app switches requests off"
./tools/demo/worker-status.sh build
echo "== the host worker hosts: a viewer asks, the app shows and accepts the request, the session shows in the status and ends"
./tools/demo/worker-hosting.sh build 2>/dev/null
echo "== access policy: the host bound to an account, a granted viewer admitted without a question; then a permanent password"
./tools/demo/worker-policy.sh build 2>/dev/null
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
./build/tests/e2e/agent-files/agent_files_e2e --gtest_brief=1 2>/dev/null | grep "^the agent's"
echo "== an AI agent through quilmar-cli opens a session on a host with a window (consent, the first screenshot), then clicks its button and types into its field; on the accessibility bus it types by keys and by paste with the field read back, switches the layout, and lists the window's elements"
if ./build/tests/e2e/agent-act/agent_act_e2e --gtest_brief=1 >/dev/null 2>&1; then
  mkdir -p demo-out
  cp build/tests/e2e/agent-act/act_e2e_result.jpg demo-out/agent-act-result.jpg
  cp build/tests/e2e/agent-act/act_e2e_result.jpg.png demo-out/agent-act-screen.png
  echo "the agent's session opened and acted: its closing screenshot is demo-out/agent-act-result.jpg, the host's screen demo-out/agent-act-screen.png"
  echo "what the agent was told while typing, switching the layout and inspecting:"
  grep -v '^Screenshot ' build/tests/e2e/agent-act/act_e2e_result.jpg.typing.txt
else
  echo "the agent's session did not run here (it needs Xvfb and GTK)"
fi
echo "== remote help: a helper's viewer and the host worker, then the regular host coming back"
./build/tools/demo/quil-assistance-demo 2>/dev/null | grep -v '^[0-9][0-9]:'
echo "== remote help received on this computer: the host side starts it in process and prints the code and the status"
./build/tools/demo/quil-receive-help-demo 2>/dev/null | grep -v '^[0-9][0-9]:'
echo "== a whole remote-help round: the helper types the receiving computer's code, the person accepts, the helper sees the receiving screen, the end, the report sent once; and a decline with a report (hosted in process, then through tervane-host)"
rm -f build/screens/assistance-worker-helper-view.png
if ./build/tests/e2e/desktop-assistance/desktop_assistance_inprocess_round_e2e --gtest_brief=1 >/dev/null 2>&1 &&
  ./build/tests/e2e/desktop-assistance/desktop_assistance_worker_round_e2e --gtest_brief=1 >/dev/null 2>&1 &&
  [ -f build/screens/assistance-worker-helper-view.png ]; then
  mkdir -p demo-out
  cp build/screens/assistance-worker-helper-view.png demo-out/remote-help-helper-view.png
  echo "both rounds ran: the helper's view of the receiving screen is demo-out/remote-help-helper-view.png"
else
  echo "the remote-help rounds did not run here (they need Xvfb)"
fi
echo "== tervane-service: install, boot, a worker that keeps dying, the back-off, uninstall"
./tools/demo/service-demo.sh build
echo "== the desktop hosts through the host service: the service installed, its link drives the worker, a viewer's request accepted through it"
./tools/demo/desktop-link.sh build 2>/dev/null | grep -v '^[0-9][0-9]:'
echo "== the desktop hosts in its own process: a viewer asks, is shown and accepted, and comes back by its pair without asking; then a second desktop connects to it by its address (engine_connect) and prints its state messages"
./build/tools/demo/quil-desktop-hosting-demo 2>/dev/null | grep -v '^[0-9][0-9]:'
echo "== the session pill: on the host's screen, and kept out of the picture the host's capture hands a viewer"
./build/tools/demo/quil-pill-demo 2>/dev/null
echo "== tervane-desktop: the main window on an Xvfb of its own, saved as a picture"
./tools/demo/desktop-shot.sh build
echo "== tervane-desktop connects from its main window: address and password typed in, the host's screen in the new tab, a file copied on the host in a toast, End"
rm -f build/screens/desktop-view-connected.png build/screens/desktop-view-file-offer.png
if ./build/tests/e2e/desktop-view/desktop_view_e2e --gtest_filter='*/x1' --gtest_brief=1 >/dev/null 2>&1 &&
  [ -f build/screens/desktop-view-connected.png ]; then
  mkdir -p demo-out
  cp build/screens/desktop-view-connected.png demo-out/desktop-view-tab.png
  cp build/screens/desktop-view-file-offer.png demo-out/desktop-view-file-offer.png
  echo "connected in the main window: the tab with the host's screen is demo-out/desktop-view-tab.png, the toast of a file copied there demo-out/desktop-view-file-offer.png"
else
  echo "the main window's session did not run here (it needs Xvfb, GTK with WebKit, xdotool and a keyring daemon)"
fi
echo "== tervane-desktop hosts: a viewer asks, the request window shows its code, the person accepts, the session pill comes up (its place filled in the viewer's picture), End in the pill ends it"
rm -f build/screens/desktop-incoming-*.png
if [ -z "$(command -v Xvfb)" ]; then
  echo "the request window and the pill were not shown here: there is no Xvfb to give the host a display"
elif ./build/tests/e2e/desktop-incoming/desktop_incoming_e2e --gtest_brief=1 >/dev/null 2>&1 &&
  [ -f build/screens/desktop-incoming-host-pill.png ]; then
  mkdir -p demo-out
  for shot in host-request host-pill viewer-pill host-ended; do
    cp "build/screens/desktop-incoming-$shot.png" "demo-out/desktop-incoming-$shot.png"
  done
  echo "the request window: demo-out/desktop-incoming-host-request.png; the pill on the host's screen: demo-out/desktop-incoming-host-pill.png, in the viewer's picture: demo-out/desktop-incoming-viewer-pill.png; after End: demo-out/desktop-incoming-host-ended.png"
else
  echo "the request window and the pill did not run here (they need Xvfb, GTK with WebKit, xdotool and a keyring daemon)"
fi
echo "== one-time help in tervane-desktop: the person asks for a code on the sign-in screen, a helper joins by it, the person accepts, the pill keeps the help alive, End in the pill, then a report from the page"
rm -f build/screens/desktop-help-*.png
if [ -z "$(command -v Xvfb)" ]; then
  echo "the remote-help round was not shown here: there is no Xvfb for the two computers"
elif ./build/tests/e2e/desktop-assistance/desktop_help_round_e2e --gtest_brief=1 >/dev/null 2>&1 &&
  [ -f build/screens/desktop-help-person-reported.png ]; then
  mkdir -p demo-out
  for shot in person-code person-request person-alive helper-alive person-reported; do
    cp "build/screens/desktop-help-$shot.png" "demo-out/desktop-help-$shot.png"
  done
  echo "the code: demo-out/desktop-help-person-code.png; the request: demo-out/desktop-help-person-request.png; the help running on both screens: demo-out/desktop-help-person-alive.png, demo-out/desktop-help-helper-alive.png; ended and reported: demo-out/desktop-help-person-reported.png"
else
  echo "the remote-help round did not run here (it needs Xvfb, GTK with WebKit, xdotool and a keyring daemon)"
fi
