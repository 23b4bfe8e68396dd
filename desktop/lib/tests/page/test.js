// The shell test's page: answers of malformed calls, then steps the test starts by clicking the
// tray's "copy-address" item (which reaches the page as the "tray://copy-address" event). Every
// outcome is written to the engine log through debug_log, where the test reads it.
"use strict";
const quil = window.__QUIL__;
const log = (line) => quil.invoke("debug_log", { message: "page: " + line });
const show = (v) => JSON.stringify(v);
const outcome = (p) => p.then((v) => "ok " + show(v), (e) => "err " + show(e));
const menu = ["About", "Settings", "Services", "Hide", "Hide Others", "Show All", "Quit", "Edit", "Undo", "Redo",
  "Cut", "Copy", "Paste", "Select All", "Window", "Minimize", "Zoom", "Close"];
const texts = (n) => ({ title: "Title " + n, open: "Open " + n, copy: "Copy " + n, quit: "Quit " + n, menu });
const nextSize = () => new Promise((resolve) => {
  const done = () => resolve(window.innerWidth + "x" + window.innerHeight);
  const t = setTimeout(done, 3000);
  window.addEventListener("resize", () => { clearTimeout(t); setTimeout(done, 200); }, { once: true });
});

async function answers() {
  const calls = [
    ["Debug_log", { message: "x" }],
    ["debug_log ", { message: "x" }],
    ["set_close_to_tray", new Uint8Array([1, 2, 3])],
    ["set_close_to_tray", { enabled: "true" }],
    ["set_close_to_tray", {}],
    ["engine_connect", { attemptId: "a", address: "1" }],
    ["incoming_window_ready", {}],
    ["engine_stats", { id: "v" }],
    ["auth_config", {}],
    ["book_check_owner", { owner: "acc-0000000000000001" }],
    ["updater_config", {}],
    ["updater_check", { channel: "beta" }],
    ["status_config", {}],
    ["download_links", {}],
    ["service_status", {}],
    ["save_security_text", { kind: "other", text: "x" }],
    ["set_shell_texts", { title: "T", open: "O", copy: "C", quit: "Q", menu: { about: "A" } }],
    ["plugin:autostart|enable", {}],
    ["plugin:autostart|is_enabled", {}],
    ["plugin:notification|notify", { title: "Hello", body: "From the shell" }],
    ["plugin:opener|open_url", { url: "https://quilmar.app.example.org/" }],
    ["plugin:dialog|open", { title: "Not a folder" }],
  ];
  for (const [name, args] of calls) await log("answer " + name + ": " + await outcome(quil.invoke(name, args)));
}

let step = 0;
quil.listen("tray://copy-address", async () => {
  step += 1;
  if (step === 1) {
    await log("step texts-2 " + await outcome(quil.invoke("set_shell_texts", texts(2))));
  } else if (step === 2) {
    let size = nextSize();
    await log("step maximize-1 " + await outcome(quil.invoke("window_button", { action: "maximize" })));
    await log("size " + await size);
    size = nextSize();
    await log("step maximize-2 " + await outcome(quil.invoke("window_button", { action: "maximize" })));
    await log("size " + await size);
    await log("step fullscreen " + await outcome(quil.invoke("window_button", { action: "fullscreen" })));
  } else if (step === 3) {
    await log("step save-dialog open");
    await log("step save-dialog " + await outcome(quil.invoke("plugin:dialog|save",
      { title: "Save report", defaultPath: "report.txt" })));
  } else if (step === 4) {
    await log("step folder-cancel open");
    await log("step folder-cancel " + await outcome(quil.invoke("plugin:dialog|open",
      { directory: true, title: "Choose folder" })));
  } else if (step === 5) {
    await log("step folder-pick open");
    await log("step folder-pick " + await outcome(quil.invoke("plugin:dialog|open",
      { directory: true, title: "Choose folder" })));
  } else if (step === 6) {
    await log("step close-to-tray " + await outcome(quil.invoke("window_button", { action: "close" })));
  } else if (step === 7) {
    await log("step close-to-tray-off " + await outcome(quil.invoke("set_close_to_tray", { enabled: false })));
    await log("step close-to-quit");
    await quil.invoke("window_button", { action: "close" });
  }
});

(async () => {
  await answers();
  await log("step texts-1 " + await outcome(quil.invoke("set_shell_texts", texts(1))));
})();
