// Added beside the built front end by the test: writes to the engine log what the main window shows
// ("page-probe main {...}" each time it changed), so that the test can press where a person would
// and read what the person reads. Reads only.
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
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      notice: text("[data-no-service] h1"),
      go: box(document.querySelector("[data-no-service] button")),
      who: text(".account-chip .who"),
      address: text(".this-computer code"),
      rotates: text(".this-computer [data-rotates]"),
      banners: [...document.querySelectorAll("[data-banner]")].map((b) => b.getAttribute("data-banner")),
      field: box(document.querySelector("input[role=combobox]")),
      failed: text(".connect-failed"),
      retry: box(document.querySelector(".connect-failed .button-primary")),
      dismiss: box([...document.querySelectorAll(".connect-failed .button-ghost")].at(-1)),
      dialog: box(document.querySelector(".incoming-dialog")),
      dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent.trim()),
      progress: document.querySelector(".connect-progress")?.getAttribute("data-state") ?? "",
      usePassword: box(document.querySelector(".connect-progress .button-ghost")),
      code: text(".connect-progress .sas code"),
      cancel: box([...document.querySelectorAll(".connect-progress button")].at(-1)),
      tabs: [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent.trim()),
      inFront: text('[role="tab"][aria-selected="true"]'),
      password: box(document.querySelector(".password-dialog #password-field")),
      // Of the typed password only its length.
      passwordLength: document.querySelector(".password-dialog #password-field")?.value.length ?? null,
      passwordNote: text(".password-dialog .hint"),
      passwordBody: text(".password-dialog #password-body"),
      unknown: box(document.querySelector(".incoming-dialog .request-card > button.link")),
      block: box(document.querySelector(".incoming-dialog .request-block button[data-decline]")),
      bell: box(document.querySelector(".bell > button")),
      report: box([...document.querySelectorAll("#settings-updates button")].find((b) => b.textContent.includes("Report a problem"))),
      feedbackText: box(document.querySelector(".feedback textarea")),
      feedbackValue: document.querySelector(".feedback textarea")?.value ?? "",
      feedbackSend: box(document.querySelector(".feedback button[type=submit]")),
      feedbackNotSent: text(".feedback .feedback-not-sent"),
      bellItems: [...document.querySelectorAll(".menu.notifications li")].map((e) => e.textContent.trim()),
      askPerson: box(document.querySelector(".password-dialog .actions .button-ghost")),
      passwordPrimary: box(document.querySelector(".password-dialog .button-primary")),
      security: [...document.querySelectorAll(".security-row .security-text")].map((r) => r.textContent.trim()),
      toasts: [...document.querySelectorAll(".toast")].map((r) => r.textContent.trim()),
      securityNav: box([...document.querySelectorAll("nav a, nav button")].find((e) => e.textContent.includes("Security log"))),
      route: location.hash,
      main: box(document.querySelector("main")),
      needs: [...document.querySelectorAll("[data-needs-account] strong")].map((e) => e.textContent.trim()),
      needsSignIn: box(document.querySelector("[data-needs-account] button")),
      needsBody: text("[data-needs-account] p"),
      add: [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Add computer"),
      groups: !!document.querySelector(".nav-groups"),
      toastTitles: [...document.querySelectorAll(".toast strong")].map((e) => e.textContent.trim()),
      modal: !!document.querySelector(".dialog:not(.palette)"),
      options: [...document.querySelectorAll(".palette [role=option]")].map((e) => e.textContent.trim()),
      // What the palette's field holds: its options are drawn for it in the same paint.
      paletteText: document.querySelector(".palette input")?.value ?? "",
      updates: text(".update-status"),
      chip: box(document.querySelector("button.version-chip")),
      whatsNew: !!document.querySelector("details.whats-new"),
      trusted: text(".host-trusted"),
      dev: text(".dev-panel"),
      devChoice: !!document.querySelector(".dev-panel select"),
    };
    // The engine log cuts a line at about 1 KB: long texts are cut to what the test reads (a dialog
    // is only counted), and parts that are absent are left out (the test reads them as absent).
    const cut = (n) => (xs) => xs.map((x) => (x.length > n ? x.slice(0, n) : x));
    state.dialogs = cut(60)(state.dialogs);
    state.toasts = cut(100)(state.toasts);
    state.security = cut(200)(state.security);
    state.bellItems = cut(160)(state.bellItems);
    if (state.needsBody.length > 100) state.needsBody = state.needsBody.slice(0, 100);
    // While the problem report is open only it is read: the long texts behind it are left out.
    if (state.feedbackText) for (const k of ["trusted", "dev", "security", "dialogs", "toasts"]) delete state[k];
    // So is the password dialog, over the statements of what needs an account (also when it offers no
    // field, as where that computer has no password).
    if (state.password || state.passwordBody) for (const k of ["needs", "needsBody", "needsSignIn"]) delete state[k];
    // And the palette, whose options would otherwise fall past the cut.
    if (document.querySelector(".palette")) for (const k of ["needsBody", "toasts", "security", "trusted", "dev"]) delete state[k];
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
