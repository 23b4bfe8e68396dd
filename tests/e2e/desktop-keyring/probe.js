// Added beside the built front end by the test: writes to the engine log what the main window shows
// ("page-probe main {...}" each time it changed), so that the test can click where a person would. It
// also switches hosting on (engine_host_start), as the person would on the overview.
"use strict";
(() => {
  const quil = window.__QUIL__;
  if (window.__TERVANE_INCOMING__ !== undefined || window.__TERVANE_PILL__ !== undefined) return;
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
  };
  const q = (s) => document.querySelector(s);
  const start = () => quil.invoke("engine_host_start").catch(() => setTimeout(start, 1000));
  start();
  let last = "";
  const report = () => {
    const settings = [...document.querySelectorAll("nav.sidebar .nav-item")].find((b) => b.textContent.includes("Settings"));
    const tray = [...document.querySelectorAll("#settings-background .switch-row")].find((r) =>
      r.textContent.includes("Keep running in the background"),
    );
    const overview = [...document.querySelectorAll("nav.sidebar .nav-item")].find((b) => b.textContent.includes("Overview"));
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      signIn: !!q(".auth-overlay"),
      banner: q("[data-banner=keyring] strong")?.textContent ?? null,
      retry: box(q("[data-banner=keyring] button")),
      withoutAccount: box(q(".without-account .button-link")),
      notice: q("[data-no-service] h1")?.textContent ?? null,
      go: box(q("[data-no-service] button")),
      unlock: box(q(".host-unattended[data-state=locked] .button-primary")),
      settings: box(settings),
      unattended: q(".host-unattended")?.getAttribute("data-state") ?? null,
      unattendedText: q(".host-unattended small")?.textContent ?? null,
      trayText: tray?.querySelector("small")?.textContent ?? null,
      trayRow: box(tray),
      me: q(".auth-overlay") ? null : document.querySelector(".sidebar") ? "frame" : null,
      overview: box(overview),
      cards: [...document.querySelectorAll(".computer .name")].map((n) => n.textContent),
      stillLocked: q(".host-still-locked")?.textContent ?? null,
      welcomeSignIn: box([...document.querySelectorAll(".auth-overlay button")].find((b) => b.textContent.trim() === "Sign in" && !b.closest("form"))),
      signInEmail: box(q(".auth-overlay input[inputmode=email]")),
      signInPassword: box(q(".auth-overlay input[type=password]")),
      // What the fields hold (the password by its length only), to see every key arrived.
      signInEmailValue: q(".auth-overlay input[inputmode=email]")?.value ?? null,
      signInPasswordLength: q(".auth-overlay input[type=password]")?.value.length ?? null,
      signInSubmit: box(q(".auth-overlay button[type=submit]")),
      authError: q(".auth-overlay .error-line")?.textContent?.trim() ?? null,
      bannerText: q("[data-banner=keyring] .banner-text")?.textContent ?? null,
      retryBusy: q("[data-banner=keyring] button")?.disabled ?? null,
      address: q(".this-computer code")?.textContent?.trim() ?? null,
      toasts: [...document.querySelectorAll(".toast strong")].map((e) => e.textContent.trim()),
      toastUnlock: box([...document.querySelectorAll(".toast .button-secondary")].find((b) => b.textContent.trim() === "Unlock")),
      security: [...document.querySelectorAll(".security-row .security-text")].map((r) => r.textContent.trim().slice(0, 200)),
      securityNav: box([...document.querySelectorAll("nav a, nav button")].find((e) => e.textContent.includes("Security log"))),
    };
    // The engine log cuts a line at about 1 KB: the parts only some steps read are left out while
    // absent (the test reads them as absent).
    for (const k of ["stillLocked", "bannerText", "retryBusy", "welcomeSignIn", "signInEmail", "signInPassword", "signInSubmit",
      "signInEmailValue", "signInPasswordLength", "authError", "address", "toasts", "toastUnlock", "security", "securityNav", "cards", "trayText", "trayRow"]) {
      const v = state[k];
      if (v === null || v === "" || (Array.isArray(v) && v.length === 0)) delete state[k];
    }
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe main " + line }).catch(() => {});
  };
  setInterval(report, 100);
})();
