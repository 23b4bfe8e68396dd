// The page built into the program: its own title bar, the tray's texts, the close-to-tray switch.
"use strict";
const quil = window.__QUIL__;
const texts = {
  title: "Quilmar",
  open: "Open Quilmar",
  copy: "Copy this computer's address",
  quit: "Quit Quilmar",
  menu: ["About Quilmar", "Settings", "Services", "Hide Quilmar", "Hide Others", "Show All", "Quit Quilmar",
    "Edit", "Undo", "Redo", "Cut", "Copy", "Paste", "Select All", "Window", "Minimize", "Zoom", "Close"],
};
function logError(where, e) {
  quil.invoke("debug_log", { message: where + ": " + JSON.stringify(e) }).catch(() => {});
}
document.querySelectorAll(".titlebar button").forEach((b) => {
  b.addEventListener("click", () => quil.invoke("window_button", { action: b.dataset.action })
    .catch((e) => logError("window button", e)));
});
document.getElementById("close-to-tray").addEventListener("change", (ev) => {
  const on = ev.target.checked;
  quil.invoke("set_close_to_tray", { enabled: on }).then(() => {
    document.getElementById("close-mode").textContent = on ? "keeps Quilmar in the tray" : "quits Quilmar";
  }).catch((e) => logError("close to tray", e));
});
quil.invoke("auth_config", {}).then((on) => {
  document.getElementById("account").textContent = on ? "configured" : "not configured";
}).catch((e) => logError("auth_config", e));
quil.invoke("set_shell_texts", texts).catch((e) => logError("set_shell_texts", e));
