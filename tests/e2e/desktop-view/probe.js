// Added beside the built front end by the test: writes where the page's parts are to the engine log
// ("page-probe {...}" each time something changed), so that the test can click and type where a
// person would and compare the picture window with the screen area the page shows. Reads only, but
// for F9, which loads the page again (the pages' measurement loads them in a loop).
"use strict";
(() => {
  const quil = window.__QUIL__;
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
  };
  const panel = () => document.querySelector(".session-panel:not([hidden])");
  let last = "";
  // Drags from other programs that the page heard come in (it takes none), and how deep one is in now
  // (each element entered counts until it is left).
  let dragEnters = 0;
  let dragDepth = 0;
  document.addEventListener("dragenter", () => ((dragEnters += 1), (dragDepth += 1)), true);
  document.addEventListener("dragleave", () => (dragDepth = Math.max(0, dragDepth - 1)), true);
  document.addEventListener("drop", () => (dragDepth = 0), true);
  document.addEventListener("keydown", (e) => e.key === "F9" && location.reload(), true);
  const report = () => {
    const p = panel();
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      field: box(document.getElementById("connect-field")),
      typed: document.getElementById("connect-field")?.value ?? null,
      password: box(document.getElementById("password-field")),
      // Only how long the typed password is, never the password.
      passwordLength: document.getElementById("password-field")?.value.length ?? null,
      area: p ? box(p.querySelector(".screen-area")) : null,
      end: p ? box(p.querySelector(".button-danger")) : null,
      tabs: [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent),
      tabBoxes: [...document.querySelectorAll('[role="tab"]')].map(box),
      notes: [...document.querySelectorAll('[role="alert"], .connect-progress')].map((t) => t.textContent),
      toasts: [...document.querySelectorAll(".toast")].map((t) => ({ text: t.textContent, box: box(t) })),
      ended: document.querySelector(".ended-dialog")?.textContent ?? null,
      again: box(document.querySelector(".ended-dialog .button-primary")),
      endedBox: box(document.querySelector(".ended-dialog")),
      endedClose: box(document.querySelector(".ended-dialog .dialog-actions button:first-child")),
      dragEnters,
      dragDepth,
    };
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
