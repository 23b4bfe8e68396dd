// Added beside the built front end by the test, in every window of both programs: writes to the engine
// log what the page shows ("page-probe <window> {...}" each time it changed; <window> is "main",
// "incoming" or "pill"), so that the test presses where a person would and reads what the person
// reads: the way on without an account, this computer's address, the connect field, the request
// window's accept button, and the viewer's bar (its connection text, route and session time), its
// picture's place and what tells the end of a session. Reads only.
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
  const text = (el) => el?.textContent?.trim() ?? "";
  let last = "";
  const report = () => {
    const panel = document.querySelector(".session-panel:not([hidden])");
    const bar = panel?.querySelector(".viewer-toolbar");
    const timer = bar?.querySelector(".session-time");
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      go: box(document.querySelector("[data-no-service] button")),
      address: text(document.querySelector(".this-computer code")),
      field: box(document.querySelector("input[role=combobox]")),
      progress: document.querySelector(".connect-progress")?.getAttribute("data-state") ?? "",
      failed: text(document.querySelector(".connect-failed")),
      tabs: [...document.querySelectorAll('[role="tab"]')].map((t) => text(t)),
      quality: text(bar?.querySelector(".quality")),
      qualityButton: box(bar?.querySelector(".quality")),
      route: text(bar?.querySelector(".stats-panel dd")),
      viaRelay: box(bar?.querySelector(".stats-panel button")),
      time: text(timer),
      timeRole: timer?.getAttribute("role") ?? "",
      area: box(panel?.querySelector(".screen-area")),
      ended: text(document.querySelector(".ended-dialog")).slice(0, 160),
      toasts: [...document.querySelectorAll(".toast")].map((t) => text(t).slice(0, 120)),
      accept: box(document.querySelector(".request-buttons .hold-button")),
      sas: text(document.querySelector(".request-sas .sas")),
      pill: box(document.querySelector(".session-pill")),
    };
    // Parts that are absent are left out (the test reads them as absent): the log cuts a line at 1 KB.
    for (const k of Object.keys(state)) {
      const v = state[k];
      if (v === null || v === "" || (Array.isArray(v) && v.length === 0)) delete state[k];
    }
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + kind + " " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
