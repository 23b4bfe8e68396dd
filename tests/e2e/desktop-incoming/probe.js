// Added beside the built front end by the test, in every window of the host: writes to the engine log
// what the page shows ("page-probe <window> {...}" each time it changed) so that the test can click
// where a person would (the settings' language among it). In the main window it also switches hosting
// on (engine_host_start), as the person would on the overview, and passes on the address that
// "engine-host" announces. Reads only otherwise.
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
  // What the request window's page was told of the pointer and the focus, in order (the last 30):
  // what the window manager does while a press lasts shows there. The window losing the focus blurs
  // the focused button without a focusout; focus moving inside the page comes with one.
  const events = [];
  const revision = () => document.querySelector(".incoming-page")?.getAttribute("data-revision") ?? null;
  if (kind === "incoming")
    for (const name of ["pointerdown", "pointerup", "pointerleave", "pointercancel", "lostpointercapture", "blur", "focus", "focusout"])
      window.addEventListener(
        name,
        (e) => {
          const on = e.target && e.target.closest ? (e.target.closest(".hold-button") ? "accept" : "page") : "window";
          events.push(name + ":" + on);
          if (events.length > 30) events.shift();
          // Each also on a line of its own with its time and the payload shown then, so that a hold's
          // events read against the payloads the window got meanwhile.
          quil.invoke("debug_log", { message: `page-event incoming ${name}:${on} at ${Date.now()} revision ${revision()}` }).catch(() => {});
        },
        true,
      );
  let last = "";
  let shownRevision = null;
  const report = () => {
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      address,
      sas: document.querySelector(".request-sas .sas")?.textContent ?? null,
      badges: [...document.querySelectorAll(".pill-badge")].map((b) => b.textContent).join("|"),
      accept: box(document.querySelector(".request-buttons .hold-button")),
      acceptText: document.querySelector(".request-buttons .hold-button")?.textContent ?? null,
      events: events.join(" "),
      revision: revision(),
      name: document.querySelector(".request-name strong")?.textContent ?? null,
      dialog: box(document.querySelector(".incoming-dialog")),
      pill: box(document.querySelector(".session-pill")),
      dot: box(document.querySelector(".pill-dot")),
      end: box(document.querySelector(".pill-end")),
      label: document.querySelector(".pill-dot")?.getAttribute("aria-label") ?? null,
      nav: box(document.querySelectorAll("nav.sidebar .nav-item")[3]),
      russian: box(document.querySelector('#settings-appearance .segmented button[lang="ru"]')),
      toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent),
    };
    // Each payload the request window takes, with its time: the same request again comes with a new
    // revision.
    if (kind === "incoming" && state.revision !== shownRevision) {
      shownRevision = state.revision;
      const card = document.querySelector(".request-card");
      const at = box(document.querySelector(".request-buttons .hold-button"));
      quil.invoke("debug_log", {
        message: `page-payload incoming revision ${state.revision} at ${Date.now()} sas ${state.sas} name ${state.name} ` +
          `badges ${state.badges} card ${card ? Math.round(card.getBoundingClientRect().height) : 0} accept ${JSON.stringify(at)}`,
      }).catch(() => {});
    }
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe " + kind + " " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
