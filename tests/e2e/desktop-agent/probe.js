// Added beside the built front end by the test: writes to the engine log what the agent edition's
// window shows ("page-probe main {...}" each time it changed), so that the test can press where a
// person would and read what the person reads; in either edition, which edition the page is and how
// many of the agent edition's entries its storage holds. Reads only.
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
  const button = (label) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
  let last = "";
  const report = () => {
    const fields = [...document.querySelectorAll(".admin-password input[type=password]")];
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      title: document.title,
      heading: text(".agent-root header h1"),
      admin: box(button("Open settings")),
      dialog: text(".admin-password h2"),
      asks: text(".admin-password p.muted"),
      fields: fields.length,
      focused: fields.indexOf(document.activeElement),
      typed: fields.map((f) => f.value.length),
      problem: text(".admin-password [role=alert]"),
      panel: box(document.getElementById("agent-panel")),
      lock: box(button("Lock")),
      toasts: [...document.querySelectorAll("[data-toast], .toast")].map((t) => t.textContent.trim()),
      online: [...document.querySelectorAll(".agent-card span")].map((s) => s.textContent.trim()).find((s) => /^(Online|Offline)/.test(s)) ?? "",
      edition: new URLSearchParams(location.search).get("edition") ?? "main",
      agentEntries: Object.keys(localStorage).filter((k) => k.startsWith("tervane.agent.")).length,
    };
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe main " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
