// Added beside the built front end by the test: writes to the engine log what the sign-in screen
// shows ("page-probe main {...}" each time it changed), so that the test can press where a person
// would and read what the fields hold. Of the password only its length is reported. Reads only.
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
  let last = "";
  const report = () => {
    const email = q(".auth-overlay input[inputmode=email]");
    const password = q(".auth-overlay input[type=password]");
    const focused = document.activeElement;
    const state = {
      dpr: window.devicePixelRatio,
      inner: [window.innerWidth, window.innerHeight],
      greet: box(q(".auth-overlay .greeting button.button-primary")),
      email: box(email),
      typed: email ? email.value : null,
      secret: password ? password.value.length : null,
      focus: focused === email ? "email" : focused === password ? "password" : focused ? focused.tagName.toLowerCase() : null,
      error: q(".auth-overlay [role=alert]")?.textContent?.trim() ?? "",
    };
    const line = JSON.stringify(state);
    if (line === last) return;
    last = line;
    quil.invoke("debug_log", { message: "page-probe main " + line }).catch(() => {});
  };
  setInterval(report, 50);
})();
