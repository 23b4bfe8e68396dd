// Added beside the built front end by the test: writes to the engine log what the main window shows
// ("page-probe main {...}" each time it changed). Reads only.
"use strict";
(() => {
  const quil = window.__QUIL__;
  if (window.__TERVANE_INCOMING__ !== undefined || window.__TERVANE_PILL__ !== undefined) return;
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
  };
  const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? "";
  let last = "";
  const report = () => {
    const field = document.querySelector("input[role=combobox]");
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      notice: text("[data-no-service] h1"),
      go: box(document.querySelector("[data-no-service] button")),
      strip: box(document.querySelector(".title-strip")),
      minimize: box(document.querySelector(".title-strip .window-buttons button")),
      close: box(document.querySelector(".title-strip .window-buttons button.close")),
      heading: text(".agent-root > header h1"),
      dialog: text("[role=dialog] h2"),
      buttons: [...document.querySelectorAll(".window-buttons button")].map((b) => b.getAttribute("aria-label")),
      who: text(".account-chip .who"),
      field: box(field),
      value: field?.value ?? "",
      focused: document.activeElement === field && document.hasFocus(),
      aboutOption: box([...document.querySelectorAll(".palette [role=option]")].find((e) => e.textContent.includes("关于"))),
      about: text(".about .product"),
    };
    for (const k of Object.keys(state)) {
      const v = state[k];
      if (v === null || v === "" || v === false || (Array.isArray(v) && v.length === 0)) delete state[k];
    }
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe main " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
