// Added beside the built front end by the test: turns AI agents on with AI access for the book's
// computer once someone is signed in (the settings switches' own commands), and writes where the
// page's parts are to the engine log ("page-probe {...}" each time something changed), so that the
// test can click where a person would.
"use strict";
(() => {
  const quil = window.__QUIL__;
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
  };
  let setUp = "";
  let last = "";
  const report = () => {
    const field = box(document.getElementById("connect-field"));
    if (field && !setUp) {
      setUp = "asked";
      quil
        .invoke("mcp_set_enabled", { on: true })
        .then(() => quil.invoke("mcp_set_access", { computerId: "pc-lab", on: true }))
        .then(
          () => (setUp = "ok"),
          (e) => (setUp = "failed: " + String(e)),
        );
    }
    const approve = document.querySelector(".ai-approve");
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      field,
      setUp,
      allow: approve ? box(approve.querySelector(".dialog-actions button:last-child")) : null,
      tabs: [...document.querySelectorAll('[role="tab"]')].map((t) => ({
        text: t.textContent,
        selected: t.getAttribute("aria-selected") === "true",
        box: box(t),
      })),
      ended: document.querySelector(".ended-dialog")?.textContent ?? null,
      hidden: document.hidden,
    };
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
