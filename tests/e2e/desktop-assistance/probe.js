// Added beside the built front end by the remote-help round, in every window of the program: writes to
// the engine log what the page shows ("page-probe <window> {...}" each time it changed) so that the
// test can click and type where a person would and read what the person reads; and where each press
// landed ("page-probe-press <window> x,y <class>"), which shows a press that went to the wrong window.
// Reads only.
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
  const text = (el) => (el ? el.textContent : null);
  const button = (el) => (el && box(el) ? { ...box(el), text: el.textContent, disabled: el.disabled === true } : null);
  let last = "";
  const report = () => {
    const status = document.querySelector(".guest-status");
    const report = document.querySelector(".guest-report");
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      // The sign-in screen's way into one-time help, and the help screen.
      entry: box(document.querySelector(".guest-entry")),
      code: text(document.querySelector(".guest-code strong")),
      codeBox: box(document.querySelector(".guest-code strong")),
      state: status ? status.dataset.state : null,
      status: text(status),
      helper: text(document.querySelector(".guest-helper")),
      actions: [...document.querySelectorAll(".guest-actions button")].map(button),
      // The report dialog of the help screen.
      claimed: report ? box(report.querySelector("select")) : null,
      claimedValue: report ? report.querySelector("select")?.value ?? null : null,
      details: report ? box(report.querySelector("textarea")) : null,
      detailsValue: report ? report.querySelector("textarea")?.value ?? null : null,
      send: report ? button(report.querySelector(".dialog-actions .button-primary")) : null,
      // A request, in the main window's dialog or in the request window.
      sas: text(document.querySelector(".request-sas .sas")),
      accept: box(document.querySelector(".request-buttons .hold-button")),
      // The session pill.
      pill: box(document.querySelector(".session-pill")),
      dot: box(document.querySelector(".pill-dot")),
      end: box(document.querySelector(".pill-end")),
      toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent),
      // The help screen's way to the sign-in, the sign-in form (of the password only its length), and
      // the main window's sidebar with this computer's address once it shows.
      signIn: box(document.querySelector(".guest-panel button.nav-item")),
      greet: box(document.querySelector(".auth-overlay .greeting button.button-primary")),
      email: box(document.querySelector(".auth-overlay input[inputmode=email]")),
      typed: document.querySelector(".auth-overlay input[inputmode=email]")?.value ?? null,
      password: box(document.querySelector(".auth-overlay input[type=password]")),
      secret: document.querySelector(".auth-overlay input[type=password]")?.value.length ?? null,
      sidebar: box(document.querySelector("nav.sidebar:not(.guest-panel)")),
      address: text(document.querySelector("nav.sidebar .this-computer code")),
    };
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + kind + " " + line }).catch(() => {});
  };
  setInterval(report, 100);
  document.addEventListener("pointerdown", (e) => {
    const t = e.target instanceof Element ? e.target.className : String(e.target);
    quil.invoke("debug_log", { message: "page-probe-press " + kind + " " + e.clientX + "," + e.clientY + " " + t }).catch(() => {});
  }, true);
})();
