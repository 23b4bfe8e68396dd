// Added beside the built front end by the test: writes where the page's parts are to the engine log
// ("page-probe {...}" each time something changed), so that the test can click and type where a
// person would. Reads only; of a typed password it reports only the length.
"use strict";
(() => {
  const quil = window.__QUIL__;
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
  };
  const q = (s) => document.querySelector(s);
  const dialogInput = (n) => document.querySelectorAll(".computer-dialog input")[n] ?? null;
  let last = "";
  const report = () => {
    const panel = q(".session-panel:not([hidden])");
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      heading: box(q(".main h1")),
      theme: document.documentElement.dataset.theme ?? "",
      themeToggle: box(q(".header .grow + .icon-button")),
      // The password dialog is reported by its parts below: its whole text would overfill the log line.
      dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) => (d.matches(".password-dialog") || d.querySelector(".password-dialog, form #password-field") ? "password" : d.textContent)),
      address: box(dialogInput(0)),
      typed: dialogInput(0)?.value ?? null,
      name: box(dialogInput(1)),
      named: dialogInput(1)?.value ?? null,
      password: box(q('.computer-dialog input[type="password"]')),
      passwordLength: q('.computer-dialog input[type="password"]')?.value.length ?? null,
      save: box(q(".computer-dialog .button-primary")),
      cards: [...document.querySelectorAll(".computer")].map((c) => ({
        name: c.querySelector(".name")?.textContent ?? "",
        open: box(c.querySelector(".name")),
        menu: box(c.querySelector(".card-menu-wrap .icon-button")),
      })),
      // The card marked as this computer's (it then offers no Connect), when there is one and no
      // dialog is open: the log line has room for so much.
      ...(q(".computer [data-self]") && !q('[role="dialog"]') ? { self: q(".computer [data-self]").closest(".computer").querySelector(".name")?.textContent ?? "" } : {}),
      ...(q(".card-menu") ? { menuItems: [...document.querySelectorAll('.card-menu [role^="menuitem"]')].map((b) => b.textContent) } : {}),
      detailsConnect: box(q(".details-dialog .button-primary")),
      detailsEdit: box(q(".details-dialog .dialog-actions .button:nth-child(2)")),
      detailsRemove: box(q(".details-dialog .dialog-actions .button:nth-child(1)")),
      menuRemove: box(q(".card-menu .danger")),
      removeConfirm: box(q(".remove-dialog .button-danger")),
      // Only while the password dialog is open: the log line has room for so much.
      ...(q(".password-dialog")
        ? {
            passwordCancel: box(q(".password-dialog .actions .button-secondary")),
            passwordNote: (q(".password-dialog .hint")?.textContent ?? "").slice(0, 48),
            askPerson: q(".password-dialog .actions .button-ghost")?.textContent ?? "",
            failed: q(".card-failed, .connect-failed")?.textContent ?? "",
            passwordField: box(q(".password-dialog #password-field")),
            passwordBody: (q(".password-dialog #password-body")?.textContent ?? "").slice(0, 52),
            passwordPrimary: box(q(".password-dialog .button-primary")),
            passwordPrimaryText: q(".password-dialog .button-primary")?.textContent ?? "",
          }
        : {}),
      // An attempt's progress (its step) and its end, when there is one.
      ...(q(".connect-progress")
        ? {
            progress: q(".connect-progress").getAttribute("data-state") ?? "",
            progressCancel: box([...document.querySelectorAll(".connect-progress > .button")].at(-1) ?? null),
          }
        : {}),
      ...(q(".card-failed, .connect-failed") ? { failure: q(".card-failed, .connect-failed").textContent.slice(0, 200) } : {}),
      endedClose: box(q(".ended-dialog .dialog-actions .button:not(.button-primary)")),
      area: panel ? box(panel.querySelector(".screen-area")) : null,
      end: panel ? box(panel.querySelector(".button-danger")) : null,
      ...(panel ? { hint: panel.querySelector(".screen-hint")?.textContent ?? "" } : {}),
      tabs: [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent),
      accountChip: box(q(".account-chip")),
      menuDevices: box(document.querySelectorAll('.account-menu [role="menuitem"]')[1] ?? null),
      devices: [...document.querySelectorAll(".device-row")].map((r) => ({
        name: r.querySelector("strong")?.textContent ?? "",
        line: r.querySelector("small")?.textContent ?? "",
        mine: !!r.querySelector(".pill-badge.success"),
      })),
      devicesFailed: !!q(".devices-failed"),
    };
    // The engine log cuts a line at about 1 KB: parts that are absent are left out (the test reads
    // them as absent).
    for (const k of Object.keys(state)) if (state[k] === null) delete state[k];
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
