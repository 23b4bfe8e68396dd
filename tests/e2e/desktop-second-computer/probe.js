// Added beside the built front end by the test, in every window of the program: writes what the page
// shows to the engine log ("page-probe <window> {...}" each time it changed; <window> is "main",
// "incoming" or "pill"), so that the test can press where a person would and read the codes the two
// computers show. Reads only; of a typed password only its length.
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
  const q = (s) => document.querySelector(s);
  const words = (el) => (el?.textContent ?? "").replace(/\s+/g, " ").trim();
  let last = "";
  const report = () => {
    const panel = q(".session-panel:not([hidden])");
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      heading: box(q(".main h1")),
      overview: box([...document.querySelectorAll("nav.sidebar .nav-item")].find((b) => b.textContent.includes("Overview")) ?? null),
      greet: box(q(".auth-overlay .greeting button.button-primary")),
      email: box(q(".auth-overlay input[inputmode=email]")),
      typed: q(".auth-overlay input[inputmode=email]")?.value ?? null,
      password: box(q(".auth-overlay input[type=password]")),
      secret: q(".auth-overlay input[type=password]")?.value.length ?? null,
      signInError: words(q(".auth-overlay [role=alert]")),
      signingIn: !!q(".auth-overlay"),
      // The locked book's panel: its code and its ways to open the book.
      lockedCode: q(".locked-book [data-device-code]")?.textContent ?? null,
      lockedRecovery: box(q(".locked-book .locked-book-actions .button-primary")),
      recoveryKey: box(q(".book-dialog input[name=recovery-key]")),
      recoveryTyped: q(".book-dialog input[name=recovery-key]")?.value.length ?? null,
      recoverySubmit: box(q(".book-dialog footer .button-primary")),
      recoveryError: words(q(".book-dialog [role=alert]")),
      // The new-device request on another computer of the account: its code and its answer.
      requestCode: q(".device-request .device-code")?.textContent ?? null,
      requestAllow: box(q(".device-request .dialog-actions .button-primary")),
      // The request's device row, its icon, and what of the page lies over the dialog (a grid of
      // points over its box whose topmost element is not the dialog's own).
      requestLine: words(q(".device-request .device-line")),
      requestIcon: box(q(".device-request .device-line .device-icon")),
      requestOver: (() => {
        const d = q(".device-request");
        if (!d) return [];
        const r = d.getBoundingClientRect(), over = new Set();
        for (let i = 0; i <= 8; i++)
          for (let j = 0; j <= 8; j++) {
            const top = document.elementFromPoint(r.left + 6 + ((r.width - 12) * i) / 8, r.top + 6 + ((r.height - 12) * j) / 8);
            if (top && !d.contains(top)) over.add(top.tagName.toLowerCase() + "." + [...top.classList].join("."));
          }
        return [...over];
      })(),
      dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) => words(d).slice(0, 80)),
      cards: [...document.querySelectorAll(".computer")].map((c) => ({
        name: c.querySelector(".name")?.textContent ?? "",
        open: box(c.querySelector(".name")),
      })),
      // The add dialog's address and name, and its Save.
      addAddress: box(document.querySelectorAll(".computer-dialog input")[0] ?? null),
      addTyped: document.querySelectorAll(".computer-dialog input")[0]?.value ?? null,
      addName: box(document.querySelectorAll(".computer-dialog input")[1] ?? null),
      addNamed: document.querySelectorAll(".computer-dialog input")[1]?.value ?? null,
      addSave: box(q(".computer-dialog .button-primary")),
      detailsConnect: box(q(".details-dialog .button-primary")),
      end: panel ? box(panel.querySelector(".button-danger")) : null,
      endedClose: box(q(".ended-dialog .dialog-actions .button:not(.button-primary)")),
      tabs: document.querySelectorAll('[role="tab"]').length,
      accountChip: box(q(".account-chip")),
      menuDevices: box(document.querySelectorAll('.account-menu [role="menuitem"]')[1] ?? null),
      // Remote help: the connect box and its progress on the helper's side; the code, the help's
      // state, the request's hold-to-accept button and the pill on the person's.
      connect: box(q(".connect-box input")),
      connectTyped: q(".connect-box input")?.value ?? null,
      step: words(q(".connect-progress .step-text")),
      connectFailed: words(q(".connect-failed p")),
      guestEntry: box(q(".guest-entry")),
      helpCode: q(".guest-code strong")?.textContent ?? null,
      helpState: q(".guest-status")?.dataset.state ?? null,
      accept: box(q(".request-buttons .hold-button")),
      pillEnd: box(q(".pill-end")),
      devices: [...document.querySelectorAll(".device-row")].map((r) => ({
        name: r.querySelector("strong")?.textContent ?? "",
        line: words(r.querySelector("small")),
        mine: !!r.querySelector(".pill-badge.success"),
        pending: r.classList.contains("pending"),
      })),
      // A waiting device's row on the devices page: its words (with its code) and its Approve.
      pendingRow: words(q(".device-row.pending .device-text")),
      pendingAllow: box(q(".device-row.pending .button-primary")),
    };
    // What the page does not show is left out: a log line holds only so much.
    const shown = Object.fromEntries(
      Object.entries(state).filter(([, v]) => v !== null && v !== "" && v !== false && !(Array.isArray(v) && v.length === 0)),
    );
    const line = JSON.stringify(shown);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + kind + " " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
