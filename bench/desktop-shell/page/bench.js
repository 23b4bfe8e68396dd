// 2,000 sequential calls of each kind; the figures go to the engine log through debug_log.
"use strict";
const quil = window.__QUIL__;
const N = 2000;
const bare = () => window.webkit.messageHandlers.quil_bare.postMessage(0);
const inline = () => quil.invoke("set_close_to_tray", { enabled: true });
const task = () => quil.invoke("assistance_capabilities", {}).catch(() => null);
async function measure(name, call) {
  for (let i = 0; i < 200; i++) await call();  // warm-up
  const t0 = performance.now();
  for (let i = 0; i < N; i++) await call();
  const us = ((performance.now() - t0) * 1000) / N;
  await quil.invoke("debug_log", { message: "bench " + name + " " + us.toFixed(1) });
}
(async () => {
  for (let round = 0; round < 3; round++) {
    await measure("bare", bare);
    await measure("inline", inline);
    await measure("task", task);
  }
  await quil.invoke("debug_log", { message: "bench done" });
})();
