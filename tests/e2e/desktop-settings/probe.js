// Added beside the built front end by the test, in every window of the host: writes to the engine log
// what the page shows ("page-probe <window> {...}" each time it changed) so that the test can click
// and type where a person would. In the main window it also switches hosting on (engine_host_start),
// as the person would on the overview, and passes on the address that "engine-host" announces. Only
// the lengths of typed passwords are reported, never the passwords.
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
  let last = "";
  const report = () => {
    const inputs = [...document.querySelectorAll(".unattended-dialog .password-row input")];
    const accept = q("#settings-access .switch-row input[role=switch]");
    const state =
      kind === "main"
        ? {
            dpr: window.devicePixelRatio,
            inner: [window.innerWidth, window.innerHeight],
            focused: document.hasFocus(),
            address,
            nav: box(document.querySelectorAll("nav.sidebar .nav-item")[3]),
            unattended: q(".host-unattended")?.getAttribute("data-state") ?? null,
            setup: box(q(".host-unattended .button")),
            pw1: box(inputs[0]),
            pw2: box(inputs[1]),
            typed: inputs.map((i) => i.value.length),
            field: inputs.indexOf(document.activeElement),
            save: box(q(".unattended-dialog .button-primary")),
            turnOff: box(q(".unattended-dialog .button-ghost")),
            confirmOff: box(q(".unattended-dialog .button-danger")),
            problem: q(".unattended-error")?.textContent ?? null,
            accept: box(accept),
            accepting: accept ? accept.checked : null,
            blocked: document.querySelectorAll("#settings-blocked .host-viewer").length,
            unblock: box(q("#settings-blocked .host-viewer .button")),
            confirm: box(q(".host-confirm .button-danger")),
            dialog: box(q(".incoming-dialog")),
            toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent),
            self: q(".computer [data-self]")?.textContent ?? null,
            selfConnect: q(".computer [data-self]")?.closest(".computer")?.querySelectorAll(".button-primary, .button-secondary").length ?? null,
          }
        : {
            dpr: window.devicePixelRatio,
            inner: [window.innerWidth, window.innerHeight],
            sas: q(".request-sas .sas")?.textContent ?? null,
            blockLink: box(q(".request-buttons + button.link")),
            block: box(q(".request-block .request-buttons [data-decline]")),
            title: q("[role=alertdialog] h1")?.textContent ?? null,
          };
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + kind + " " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
