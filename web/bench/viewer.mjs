// The viewer's reaction times in chromium, beside the same page handling an empty event (the
// yardstick), all three up to the next frame drawn after the page's answer:
//   connected: the onState "connected" message to the tab's screen area placed (engine_surface),
//   toast: an "engine-session-control" event to its toast in the page,
//   empty: an onState message the page ignores.
// Run after `npm run build`: `npm run bench:viewer`.
import { existsSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const ROUNDS = 30;
const WARM = 3;
if (!existsSync(join(dist, "index.html"))) throw new Error("web/dist is missing: run npm run build first");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  const file = resolve(dist, "." + (path === "/" ? "/index.html" : path));
  if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const profile = join(tmpdir(), `tervane-bench-viewer-${process.pid}`);
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});

// The shell's bridge, answering every command with null; channels and listeners kept, and the time
// of the first engine_surface with a rectangle after a mark.
function shim() {
  const channels = {};
  const listeners = new Map();
  let n = 0;
  window.__bench = { channels, last: {}, surfaced: null };
  window.__QUIL__ = Object.freeze({
    invoke(cmd, args) {
      window.__bench.last[cmd] = args;
      if (cmd === "engine_surface" && args?.rect && window.__bench.surfaced) window.__bench.surfaced(performance.now());
      return Promise.resolve(cmd === "engine_config" ? true : null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    channel(handler) {
      channels[++n] = handler;
      return `__CHANNEL__:${n}`;
    },
  });
  window.__benchFire = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
}

const page = await context.newPage();
await page.addInitScript(() => localStorage.setItem("tervane.locale", '"en"'));
await page.addInitScript(shim);
await page.goto(`${base}/?scenario=normal#/`);
await page.locator("#connect-field").waitFor({ timeout: 30_000 });

// One measure in the page: `act` runs at the mark; `done` resolves with the time the answer was
// there; the figure ends at the next frame after it.
const measure = (kind, arg) =>
  page.evaluate(
    ([kind, arg]) =>
      new Promise((resolve) => {
        const b = window.__bench;
        const frame = (at) => requestAnimationFrame(() => resolve(performance.now() - t0));
        let t0 = 0;
        if (kind === "connected") {
          b.surfaced = (at) => {
            b.surfaced = null;
            frame(at);
          };
          const ch = b.last.engine_connect.onState.split(":")[1];
          t0 = performance.now();
          b.channels[ch]({ state: "connected", path: "direct", detail: { session_id: arg } });
        } else if (kind === "toast") {
          const seen = new MutationObserver(() => {
            const hit = [...document.querySelectorAll(".toast strong")].some((e) => e.textContent === arg.title);
            if (hit) {
              seen.disconnect();
              frame();
            }
          });
          seen.observe(document.body, { subtree: true, childList: true, characterData: true });
          t0 = performance.now();
          window.__benchFire("engine-session-control", arg.event);
        } else {
          const ch = b.last.engine_connect.onState.split(":")[1];
          t0 = performance.now();
          b.channels[ch]({ state: "bogus" });
          frame();
        }
      }),
    [kind, arg],
  );

const connected = [], toast = [], empty = [];
for (let i = 0; i < ROUNDS + WARM; i++) {
  const id = `v${i}`;
  // A fresh attempt to a new address; its channel is the one the page listens to.
  await page.locator("#connect-field").fill(String(123456000 + i));
  await page.locator("#connect-field").press("Enter");
  await page.waitForFunction((a) => window.__bench.last.engine_connect?.address === a, String(123456000 + i));
  const e = await measure("empty");
  const c = await measure("connected", id);
  const title = `Ctrl+Alt+Del sent to “${String(123456000 + i).replace(/(\d{3})(?=\d)/g, "$1 ")}”`;
  const t = await measure("toast", { title, event: { id, key: "ctrl-alt-del", value: "sent" } });
  if (i >= WARM) {
    empty.push(e);
    connected.push(c);
    toast.push(t);
  }
  // Back home: the next round's connect box is on the overview.
  await page.getByRole("button", { name: "End" }).click();
  await page.locator(`#tab-${id}`).waitFor({ state: "detached" });
  await page.evaluate(() => document.querySelectorAll(".toast .icon-button").forEach((b) => b.click()));
}
await context.close();
server.close();
rmSync(profile, { recursive: true, force: true });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const e = median(empty);
for (const [name, xs] of [["onState connected to engine_surface", connected], ["control event to its toast", toast]]) {
  const m = median(xs);
  console.log(`${name}: ${m.toFixed(1)} ms, empty event (yardstick) ${e.toFixed(1)} ms, ${(m / e).toFixed(2)}x (goal <= 3x), median of ${xs.length}`);
}
