// Load to the main frame mounted, beside the same page with an empty root (the yardstick), in
// Debian's chromium here and, when QUIL_WEB_LOAD_WEBKIT names the desktop's bench program, in the
// desktop program's WebKitGTK. Prepares build/web-bench/: web/dist with the timing script.
// Run after `npm run build`: `npm run bench:load`.
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const out = resolve(here, "../../build/web-bench");
const ROUNDS = 15;

if (!existsSync(join(dist, "index.html"))) throw new Error("web/dist is missing: run npm run build first");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(dist, out, { recursive: true });
cpSync(resolve(here, "../../bench/web-load/bench.js"), join(out, "bench.js"));
const index = readFileSync(join(dist, "index.html"), "utf8").replace(
  '<script src="./theme-init.js"></script>',
  '<script src="./bench.js"></script><script src="./theme-init.js"></script>',
);
writeFileSync(join(out, "index.html"), index);
// The yardstick: the same head and body, an empty root, no bundle.
writeFileSync(
  join(out, "empty.html"),
  '<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>Quilmar</title>' +
    '<script src="./bench.js"></script><script src="./theme-init.js"></script></head>' +
    '<body><div id="root"></div></body></html>',
);

// The main chunk: the page's module script with the chunks it preloads (its static imports), all
// of which the page fetches and compiles before the first module runs.
const page = readFileSync(join(dist, "index.html"), "utf8");
const main = [...page.matchAll(/<script type="module"[^>]* src="\.\/assets\/([^"]+\.js)"|<link rel="modulepreload"[^>]* href="\.\/assets\/([^"]+\.js)"/g)]
  .map((m) => m[1] ?? m[2]);
if (!main.length) throw new Error("web/dist/index.html names no module script");
const mainSize = main.reduce((n, f) => n + statSync(join(dist, "assets", f)).size, 0);

const at = (xs, q) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) * q + 0.5)];
const median = (xs) => at(xs, 0.5);
// The median with the middle half of the loads beside it: the machine's load moves single figures.
const spread = (xs) => `${at(xs, 0.25).toFixed(0)}-${at(xs, 0.75).toFixed(0)}`;
function line(engine, app, empty) {
  const a = median(app), e = median(empty);
  console.log(`${engine}: main frame mounted ${a.toFixed(1)} ms (${spread(app)}), empty root (yardstick) ` +
    `${e.toFixed(1)} ms (${spread(empty)}), ${(a / e).toFixed(2)}x (goal <= 3x), median of ${app.length}`);
}

const lazySize = readdirSync(join(dist, "assets")).filter((f) => f.endsWith(".js") && !main.includes(f))
  .reduce((n, f) => n + statSync(join(dist, "assets", f)).size, 0);
const kib = (f) => (statSync(join(dist, "assets", f)).size / 1024).toFixed(1);
console.log(`main chunk: ${(mainSize / 1024).toFixed(1)} KiB (${main.map((f) => `${f} ${kib(f)} KiB`).join(", ")}); ` +
  `loaded on demand: ${(lazySize / 1024).toFixed(1)} KiB`);
// The scripts an app page fetched before its frame was up (the last round's), beside the main chunk.
let firstView = [];

// chromium: a fresh page for each load, the files from a loopback server.
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  const file = resolve(out, "." + (path === "/" ? "/index.html" : path));
  if (!file.startsWith(out) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const profile = join(tmpdir(), `tervane-bench-${process.pid}`);
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
const app = [], empty = [], phases = [];
for (let i = 0; i < ROUNDS + 2; i++) {
  for (const [url, into] of [[`/empty.html?bench=empty`, empty], [`/index.html?bench=app&scenario=normal`, app]]) {
    const page = await context.newPage();
    // The browser does work of its own for a new tab (a trace showed its address bar's popup page
    // compiling its scripts in a renderer of its own while the load ran): it is let end first, as in a
    // tab a person has open, so that it does not share the cores with the longer app page's load.
    await page.waitForTimeout(400);
    await page.goto(base + url);
    await page.waitForFunction(() => window.__benchMs !== undefined, null, { timeout: 30_000 });
    if (i >= 2) into.push(await page.evaluate(() => window.__benchMs));
    if (into === app)
      firstView = await page.evaluate(() =>
        performance.getEntriesByType("resource").filter((e) => e.name.endsWith(".js") && e.responseEnd <= window.__benchMs)
          .map((e) => e.name.split("/").pop()));
    if (i >= 2 && process.env.QUIL_WEB_LOAD_PHASES && into === app) phases.push(await page.evaluate(() => window.__benchPhases));  // two rounds warm the caches
    await page.close();
  }
}
await context.close();
server.close();
rmSync(profile, { recursive: true, force: true });
line("chromium", app, empty);
if (phases.length) {
  for (const p of phases) console.log(p);
  // Each phase's median over the loads: the module runs once both its compile and the document's
  // parse ("parsed") are done.
  const rows = phases.map((p) => Object.fromEntries([...p.matchAll(/([a-z-]+) ([0-9.]+)/g)].map((m) => [m[1], Number(m[2])])));
  console.log("chromium phases, median ms: " + Object.keys(rows[0]).map((k) => `${k} ${median(rows.map((r) => r[k])).toFixed(1)}`).join(", "));
}
const scripts = firstView.filter((f) => existsSync(join(dist, "assets", f)));
console.log(`first view's scripts: ${scripts.map((f) => `${f} ${kib(f)} KiB`).join(", ")}; ` +
  `${(scripts.reduce((n, f) => n + statSync(join(dist, "assets", f)).size, 0) / 1024).toFixed(1)} KiB in all`);

// WebKitGTK: the desktop program shows the folder; its bench program reads the engine log.
const webkit = process.env.QUIL_WEB_LOAD_WEBKIT;
if (webkit) {
  const r = spawnSync(webkit, [out], { encoding: "utf8", timeout: 300_000 });
  const app2 = [], empty2 = [];
  if (process.env.QUIL_WEB_LOAD_PHASES) for (const m of (r.stdout ?? "").matchAll(/bench phases.*/g)) console.log(m[0]);
  for (const m of (r.stdout ?? "").matchAll(/bench (app|empty) ([0-9.]+)/g)) (m[1] === "app" ? app2 : empty2).push(Number(m[2]));
  if (r.status !== 0 || !app2.length) console.log(`webkitgtk: no result (${r.stderr?.trim() || r.status})`);
  else line("webkitgtk", app2, empty2);
}
