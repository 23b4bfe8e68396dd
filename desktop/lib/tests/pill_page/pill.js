// The session pill's test page, in both windows that load it. The main window asks for the pill (a
// payload that is not JSON first, then a region it may not shape, then a real payload); the pill paints
// itself magenta and asks for its input region. Outcomes go to the engine log through debug_log.
"use strict";
const quil = window.__QUIL__;
const log = (line) => quil.invoke("debug_log", { message: "page: " + line });
const show = (v) => JSON.stringify(v);
const outcome = (p) => p.then((v) => "ok " + show(v), (e) => "err " + show(e));

if (window.__TERVANE_PILL__) {
  document.body.style.background = "#ff00ff";
  (async () => {
    await log("pill data " + show(window.__TERVANE_PILL__));
    await log("pill region " + await outcome(quil.invoke("pill_input_region", { rectangles: [[0, 0, 76, 80, 38]] })));
  })();
} else {
  (async () => {
    await log("main not-json " + await outcome(quil.invoke("show_session_pill", { payload: "{" })));
    await log("main region " + await outcome(quil.invoke("pill_input_region", { rectangles: [[0, 0, 1, 1, 0]] })));
    const payload = JSON.stringify({ name: "Ada", device: "laptop", assistanceId: null });
    await log("main pill " + await outcome(quil.invoke("show_session_pill", { payload })));
  })();
}
