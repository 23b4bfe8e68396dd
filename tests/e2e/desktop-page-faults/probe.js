// Added beside the built front end by the test, in every window of the program: writes to the engine
// log what the page shows ("page-probe <window> {...}" each time it changed). In the main window it
// also switches hosting on (engine_host_start), as the person would on the overview, and passes on the
// address that "engine-host" announces. Reads only otherwise.
"use strict";
(() => {
  const quil = window.__QUIL__;
  const kind =
    window.__TERVANE_INCOMING__ !== undefined ? "incoming" : window.__TERVANE_PILL__ !== undefined ? "pill" : "main";
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
  };
  let address = null;
  if (kind === "main") {
    quil.listen("engine-host", (e) => {
      const a = e.payload && e.payload.address;
      if (typeof a === "string" && a) address = a;
    });
    const start = () => quil.invoke("engine_host_start").then(
      (s) => {
        if (s && typeof s.address === "string" && s.address) address = s.address;
      },
      () => setTimeout(start, 1000),
    );
    start();
  }
  const panel = () => document.querySelector(".session-panel:not([hidden])");
  let last = "";
  const report = () => {
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      address,
      sas: document.querySelector(".request-sas .sas")?.textContent ?? null,
      time: document.querySelector(".request-time")?.textContent ?? null,
      dialog: box(document.querySelector(".incoming-dialog")),
      accept: box(document.querySelector(".request-buttons .hold-button")),
      toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent),
      toastBoxes: [...document.querySelectorAll(".toast")].map(box),
      field: box(document.getElementById("connect-field")),
      typed: document.getElementById("connect-field")?.value ?? null,
      password: box(document.getElementById("password-field")),
      // Only how long the typed password is, never the password.
      passwordLength: document.getElementById("password-field")?.value.length ?? null,
      area: panel() ? box(panel().querySelector(".screen-area")) : null,
      end: panel() ? box(panel().querySelector(".button-danger")) : null,
      tabs: [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent),
      tabClose: box(document.querySelector(".tab.session .tab-close")),
      windowClose: box(document.querySelector(".window-buttons .close")),
      ended: document.querySelector(".ended-dialog")?.textContent ?? null,
      bell: document.querySelector(".notifications-count, .bell-count")?.textContent ?? null,
    };
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + kind + " " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
