// Opening the settings page with 1,024 blocked viewers and 80 viewers allowed back, beside the same
// page with both lists empty (the yardstick), in Debian's chromium: from the route's change on the
// overview to the lists shown (the rows in their boxes' view) and painted, through a stand-in bridge that answers the host's lists at
// once. Alternating rounds on fresh pages; medians. Run after `npm run build`: `npm run bench:settings`.
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const ROUNDS = 11;
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };
if (!existsSync(join(dist, "index.html"))) throw new Error("web/dist is missing: run npm run build first");

const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  const file = resolve(dist, "." + (path === "/" ? "/index.html" : path));
  if (!file.startsWith(dist) || !existsSync(file)) return void res.writeHead(404).end();
  res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

// The shell's bridge, answering the host and its lists; `blocked` and `returning` viewers.
function shim([blocked, returning]) {
  const day = (i) => new Date(Date.UTC(2026, 0, 1 + (i % 300))).toISOString();
  const host = {
    address: "318452906", address_mode: "fixed", address_rotates_at: null, online: true, incoming_mode: "on-request",
    accept_requests: true, allow_agents: false, permissions: { screen_recording: true, accessibility: true },
  };
  const answers = {
    engine_config: true, engine_host_start: host, auth_config: false, status_config: false, updater_config: false,
    engine_blocked: Array.from({ length: blocked }, (_, i) => ({ id: `b-${i}`, name: `viewer-${i}`, device: `pc-${i}`, since: day(i), reported: i % 7 === 0 })),
    engine_returning: Array.from({ length: returning }, (_, i) => ({ id: `p-${i}`, name: `Person ${i}`, device: `laptop-${i}`, since: day(i) })),
    engine_device_grants: { available: false, clients: [] },
  };
  window.__QUIL__ = {
    invoke: (cmd) => Promise.resolve(cmd in answers ? answers[cmd] : null),
    listen: () => () => {},
    channel: () => "",
  };
  localStorage.setItem("tervane.locale", '"en"');
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
async function round(lists) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(shim, lists);
  await page.goto(`${base}/?scenario=normal#/`, { waitUntil: "load" });
  await page.locator(".computer").first().waitFor({ timeout: 20_000 });
  // The settings chunk is fetched once the frame is up; both kinds of round open it already fetched.
  await page.waitForTimeout(600);
  const ms = await page.evaluate(([blocked, returning]) => new Promise((done) => {
    const t0 = performance.now();
    const shown = () =>
      blocked
        ? document.querySelector(".host-blocked")?.getAttribute("data-count") === String(blocked) &&
          document.querySelector(".host-returning")?.getAttribute("data-count") === String(returning) &&
          !!document.querySelector(".host-blocked .host-viewer") && !!document.querySelector(".host-returning .host-viewer")
        : !!document.querySelector(".host-returning-empty");
    const look = () => (shown() ? requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0)) : requestAnimationFrame(look));
    location.hash = "#/settings";
    look();
  }), lists);
  await page.close();
  return ms;
}

const full = [], empty = [];
for (let i = 0; i < ROUNDS; i++) {
  full.push(await round([1024, 80]));
  empty.push(await round([0, 0]));
}
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const f = median(full), e = median(empty);
console.log(`chromium: settings page with 1,024 blocked and 80 returning viewers ${f.toFixed(1)} ms; ` +
  `with empty lists (yardstick) ${e.toFixed(1)} ms; ${(f / e).toFixed(2)}x (goal <= 2x), median of ${ROUNDS}`);
await browser.close();
server.close();
