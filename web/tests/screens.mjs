// The built front end in Debian's chromium: a loopback server serves web/dist with the shell's
// content-security policy, and each screen is saved as a PNG under build/screens/ (main window and
// settings, three languages, light and dark). Most screens hear a small stand-in of the shell's bridge
// answering from a table; the account flows at the end run against the real command layer instead:
// a bridge shim forwards invoke and channel messages over a WebSocket to command-bridge-server
// (desktop/lib/tests), which runs the program's own command bodies against the account server
// stand-in. Run by `npm run screens` after `npm run build` and after that program was built
// (QUIL_COMMAND_BRIDGE names it when it is not in ../build).
import { test as nodeTest, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { pbkdf2Sync, randomBytes } from "node:crypto";
import { inflateSync } from "node:zlib";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { hostname, tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const screens = resolve(here, "../../build/screens");
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
const bridgeProgram =
  process.env.QUIL_COMMAND_BRIDGE || resolve(here, "../../build/desktop/lib/tests/command-bridge-server");
// The policy tervane-desktop sends with its pages (desktop/lib/src/app.cpp).
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; " +
  "form-action 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

// The shell's bridge as the page sees it, answering from a table and recording every call. A test may
// change answers: {cmd: value}; {cmd: {reject: text, until: other command, then: value}} for a
// command that fails until another one was called; {cmd: {value, until, then}} for one that answers
// differently once another was called; {cmd: {sequence: [...]}} for successive answers (the last
// repeats); {book_save: {store: true}} keeps each saved book as the next version "book_load" answers.
function bridgeShim(changes = {}) {
  // The engine hosts: starting it answers this computer, registered with the rendezvous server.
  const host = {
    address: "318452906", address_mode: "fixed", address_rotates_at: null, online: true, region: "Frankfurt", rtt_ms: 21,
    incoming_mode: "on-request", accept_requests: true, allow_agents: false, permissions: { screen_recording: true, accessibility: true },
  };
  const answers = { auth_config: false, status_config: false, updater_config: false, engine_config: true, engine_host_start: host, ...changes };
  const called = new Set();
  window.__calls = [];
  // Channels handed to commands, by number: a test pushes their messages (pushState below).
  window.__channels = {};
  let channels = 0;
  const listeners = new Map();
  // Fires an event as the shell would push it.
  window.__fire = (event, payload = null) => {
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
  window.__QUIL__ = Object.freeze({
    invoke(cmd, args) {
      window.__calls.push([cmd, args]);
      called.add(cmd);
      const a = cmd in answers ? answers[cmd] : null;
      if (a && typeof a === "object" && "reject" in a)
        return called.has(a.until) ? Promise.resolve(a.then) : Promise.reject(a.reject);
      if (a && typeof a === "object" && "until" in a) return Promise.resolve(called.has(a.until) ? a.then : a.value);
      if (a && typeof a === "object" && "sequence" in a) return Promise.resolve(a.sequence.length > 1 ? a.sequence.shift() : a.sequence[0]);
      if (a && typeof a === "object" && "store" in a) {
        const version = Number(answers.book_load?.version ?? 0) + 1;
        answers.book_load = { ok: true, version, book: args?.book ?? null };
        return Promise.resolve({ ok: true, version });
      }
      return Promise.resolve(a);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    channel(handler) {
      window.__channels[++channels] = handler;
      return `__CHANNEL__:${channels}`;
    },
  });
}

// The program's side of a person signed in to the account service with an open address book: inside
// the shell the page runs on the program's adapters whatever scenario its address names, so a screen
// that needs someone signed in, computers in the book or an update gets them from here. A screen whose
// address names a scenario is given that scenario's program side under its own answers.
const BOOK_OWNER = "0123456789abcdef0123456789abcdef-000000000000001";
const SIGNED_IN = { name: "Anna Petrova", email: "anna@example.org", initials: "AP", totp_enabled: true, can_disable_totp: true };
const BOOK_COMPUTERS = [
  { id: "c1", name: "Office desktop", address: "482913507", system: "Linux", group: "g-office" },
  { id: "c2", name: "Home laptop", address: "731205948", system: "Windows 11" },
  { id: "c3", name: "Mum's computer", address: "905118372", system: "Windows 10" },
];
const MANY_COMPUTERS = Array.from({ length: 48 }, (_, i) => ({
  id: `m${i}`, name: `Workstation ${i + 1}`, address: String(100000000 + i * 7919137).slice(0, 9), system: i % 2 ? "Linux" : "Windows 11",
}));
function signedIn(computers = BOOK_COMPUTERS) {
  const book = { computers, groups: computers.length ? [{ id: "g-office", name: "Office", icon: "office" }] : [], passwords: {}, pairs: {} };
  const online = computers.filter((c, i) => i % 3 !== 1).map((c) => ({ id: c.id, online: true, rtt_ms: 21 }));
  return {
    auth_config: true,
    auth_me: SIGNED_IN,
    book_open: { ok: true, owner: BOOK_OWNER, me: SIGNED_IN },
    book_status: { ok: true, state: "unlocked", recovery: true },
    book_load: { ok: true, version: 1, book },
    book_save: { store: true },
    book_recovery_key: { ok: true, recoveryKey: null },
    presence_query: { ok: true, items: online },
    devices_list: { ok: true, devices: [THIS_PC, PHONE, { ...LAPTOP, status: "active" }] },
    notifications_list: { ok: true, notifications: [] },
    security_log: {
      ok: true,
      events: [
        { id: "3", kind: "device-approved", at: minutesAgo(60 * 24 * 3), ip: "", device: "Home laptop" },
        { id: "2", kind: "login", at: minutesAgo(60 * 26), ip: "203.0.113.24", device: "" },
        { id: "1", kind: "totp-enabled", at: minutesAgo(60 * 24 * 12), ip: "203.0.113.24", device: "" },
      ],
    },
  };
}
// An update the updater finds, and release notes from the status service.
const UPDATE_FOUND = { updater_config: true, updater_check: { version: "1.0.60", notes_url: "", size_bytes: 48_300_000, mandatory: false } };
// The agent edition's administrator password as the program keeps it in the page's storage: a verifier
// of "correct horse battery" (of fewer rounds than a new one gets; the record names its rounds).
const AGENT_PASSWORD = (() => {
  const salt = randomBytes(16);
  const hash = pbkdf2Sync("correct horse battery", salt, 1000, 32, "sha256");
  return { "agent.admin-password": { salt: salt.toString("base64"), iterations: 1000, hash: hash.toString("base64") } };
})();
const PROGRAM_SIDE = {
  normal: () => signedIn(),
  empty: () => signedIn([]),
  many: () => ({ ...signedIn(MANY_COMPUTERS), ...UPDATE_FOUND }),
  "logged-out": () => ({ auth_config: true, auth_me: null }),
};
// A test as node:test runs it; when it fails, each page it left open is saved as a PNG beside the
// screens ("failed-" and the test's name) and closed, so what the page showed at the failure can be
// looked at and its timers do not go on loading the tests after it.
function test(name, ...rest) {
  const fn = rest.pop();
  return nodeTest(name, ...rest, async (t) => {
    const before = new Set(context?.pages() ?? []);
    try {
      return await fn(t);
    } catch (e) {
      const left = (context?.pages() ?? []).filter((p) => !before.has(p));
      const stem = "failed-" + name.replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-|-$/g, "").slice(0, 90);
      for (const [i, p] of left.entries()) {
        // Whether the page itself stood still (its main thread held, or the browser hiding or throttling
        // it) rather than a wait of its own code: a page that answers neither within 5 s is held.
        const life = await Promise.race([
          p.evaluate(() => new Promise((done) => {
            const seen = { visibility: document.visibilityState, focused: document.hasFocus(), frame: false, timer: false };
            requestAnimationFrame(() => { seen.frame = true; });
            setTimeout(() => { seen.timer = true; }, 100);
            setTimeout(() => done(seen), 1_000);
          })),
          new Promise((done) => setTimeout(() => done("no answer within 5 s: its main thread held, or the page frozen"), 5_000)),
        ]).catch((e) => `no answer: ${e.message}`);
        const said = `${p.url()} ${JSON.stringify(life)}`;
        console.log(`${stem}-${i + 1}: ${said}`);
        writeFileSync(join(screens, `${stem}-${i + 1}-life.txt`), said + "\n");
        await p.screenshot({ path: join(screens, `${stem}-${i + 1}.png`), timeout: 10_000 }).catch(() => {});
        // A page on the real command layer: what it asked and heard last.
        const heard = await p.evaluate(() => window.__replies && { now: Math.round(performance.now()), replies: window.__replies.slice(-80), heard: window.__heard.slice(-40) }).catch(() => null);
        if (heard) writeFileSync(join(screens, `${stem}-${i + 1}.json`), JSON.stringify(heard, null, 1));
        await p.close().catch(() => {});
      }
      throw e;
    }
  });
}

let server, base, context, profile;
let bridgeOrigin = "";

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), "web/dist is missing: run npm run build first");
  if (!existsSync(browserPath)) throw new Error(`no chromium at ${browserPath} (scripts/setup.sh installs it)`);
  server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = resolve(dist, "." + (path === "/" ? "/index.html" : path));
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    // A page on the real command layer may also reach that program's WebSocket (and nothing else).
    const csp = bridgeOrigin ? CSP.replace("connect-src ", `connect-src ${bridgeOrigin} `) : CSP;
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": csp });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  mkdirSync(screens, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), "tervane-screens-"));
  context = await launchBrowser(profile);
});

// The screens run beside the sanitized build, which on two cores can hold a page's work for many
// seconds: a wait that names no time of its own waits up to a minute, not Playwright's 30 s.
async function launchBrowser(folder) {
  const browser = await chromium.launchPersistentContext(folder, {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    timeout: 60_000,
  });
  browser.setDefaultTimeout(60_000);
  return browser;
}

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// `bridge`: the page's bridge is the real command layer of that command-bridge-server (below).
// `prepare(page)` runs before the page loads (window globals, the viewport).
async function open(url, settings, { shim = true, answers = {}, bridge, prepare } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !/^Failed to load resource/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  await page.addInitScript((s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem("tervane." + k, JSON.stringify(v));
  }, settings);
  if (bridge) {
    await page.addInitScript(socketBridgeShim, bridge.ws);
    // A fresh account's first book opening makes its recovery key, shown once in a dialog only "Done"
    // closes: the person saves it whenever it comes up, as someone at the screen would. It can come up
    // while a dialog the person opened (a computer's password) lies over it: then it is reached once
    // that one closes, and the flow's next step goes on in the dialog on top.
    await page.addLocatorHandler(page.locator(".recovery-key[role=dialog]"), async (dialog) => {
      const onTop = await dialog.evaluate((d) => {
        const r = d.getBoundingClientRect();
        return d.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      }).catch(() => false);
      if (!onTop) return;
      // Bounded: an action inside the handler can itself be held for the handler when the action
      // that started it ends meanwhile; the handler then gives up and runs again at the next action.
      try {
        await dialog.getByRole("checkbox").check({ timeout: 5_000 });
        await dialog.locator("footer .button-primary").click({ timeout: 5_000 });
        await dialog.waitFor({ state: "detached", timeout: 10_000 });
      } catch {}
    }, { noWaitAfter: true });
  }
  else if (shim) {
    const scenario = new URL(url, "http://x").searchParams.get("scenario");
    await page.addInitScript(bridgeShim, { ...PROGRAM_SIDE[scenario]?.(), ...answers });
  }
  await prepare?.(page);
  await page.goto(base + url, { waitUntil: "load" });
  return { page, problems };
}

const EXPECT = {
  en: { lang: "en", nav: "Computers", settings: "Background work", quit: "Quit", about: "About Quilmar" },
  ru: { lang: "ru", nav: "Компьютеры", settings: "Работа в\u00a0фоне", quit: "Выйти", about: "О\u00a0программе Квилмар" },
  zh: { lang: "zh-CN", nav: "电脑", settings: "后台运行", quit: "退出", about: "关于 Quilmar" },
};

const READY = { en: "Update 1.0.60 is ready", ru: "Обновление 1.0.60 готово", zh: "更新 1.0.60 已就绪" };
const TO = { en: "Update to 1.0.60", ru: "Обновить до\u00a01.0.60", zh: "更新到 1.0.60" };

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`main window, update banner, settings and about in ${lang}, ${theme}`, async () => {
      const want = EXPECT[lang];
      // "many": an update is found, and with automatic updates on it downloads at once.
      const { page, problems } = await open("/?scenario=many#/", { locale: lang, theme, "seen-version": "1.0.59" });
      await page.getByRole("button", { name: want.nav }).first().waitFor({ timeout: 15_000 });
      await page.locator(".computer").first().waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), want.lang);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      const marks = await page.evaluate(() => ({ ...document.documentElement.dataset }));
      assert.deepEqual([marks.platform, marks.shell, marks.motion], ["linux", "", "full"]);
      assert.match(marks.perf, /^[abc]$/);
      const banner = page.locator('[data-banner="update"]');
      await banner.getByText(READY[lang]).waitFor({ timeout: 15_000 });
      await page.screenshot({ path: join(screens, `web-main-${lang}-${theme}.png`) });

      // The shell heard the window title and the tray's texts in the language, and the start line.
      const calls = await page.evaluate(() => window.__calls);
      const texts = calls.filter(([c]) => c === "set_shell_texts").pop()?.[1];
      assert.equal(texts?.quit, want.quit);
      assert.equal(Object.keys(texts.menu).length, 18);
      assert.ok(calls.some(([c, a]) => c === "debug_log" && /^started, visibility /.test(a.message)));

      // The version chip opens settings at the updates section, which offers the restart.
      await page.locator("button.version-chip").click();
      await page.locator(".update-status").getByText(/1\.0\.60/).waitFor();
      assert.equal(await page.evaluate(() => location.hash), "#/settings?section=updates");
      await page.screenshot({ path: join(screens, `web-settings-updates-${lang}-${theme}.png`) });
      await page.evaluate(() => (location.hash = "#/settings"));
      await page.getByRole("heading", { name: want.settings }).waitFor();
      await page.screenshot({ path: join(screens, `web-settings-${lang}-${theme}.png`) });

      // The application menu's "about" opens the about dialog, which offers the update.
      await page.evaluate(() => window.__fire("menu://about"));
      const about = page.getByRole("dialog", { name: want.about });
      await about.getByText(/1\.0\.59/).waitFor();
      await about.getByRole("button", { name: TO[lang] }).waitFor();
      await page.screenshot({ path: join(screens, `web-about-${lang}-${theme}.png`) });
      // Escape closes it, though nothing in it was pressed first.
      await page.keyboard.press("Escape");
      await about.waitFor({ state: "detached", timeout: 5000 });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("restarting into a ready update installs it and says so", async () => {
  const { page, problems } = await open("/?scenario=many#/", { locale: "en", theme: "light" });
  await page.locator('[data-banner="update"]').getByRole("button", { name: "Restart" }).click();
  await page.getByRole("status").getByText("Quilmar updated to 1.0.60").waitFor();
  assert.equal(await page.locator('[data-banner="update"]').count(), 0);
  await page.screenshot({ path: join(screens, "web-updated-toast-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the bell carries the update until it is read; the read state is kept", async () => {
  const { page, problems } = await open("/?scenario=many#/", { locale: "en", theme: "light", "auto-update": false });
  await page.getByRole("button", { name: "Notifications: 1 new" }).click();
  const menu = page.getByRole("dialog", { name: "Notifications" });
  await menu.getByText("Version 1.0.60 is available").waitFor();
  await page.screenshot({ path: join(screens, "web-notifications-en-light.png") });
  await menu.getByRole("button", { name: "Mark all as read" }).click();
  await page.getByRole("button", { name: "Notifications", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tervane.notifications.read")), '["update-1.0.60"]');
  assert.deepEqual(problems, []);
  await page.close();
});

test("after an update the first start opens what's new; the invitation copies the links", async () => {
  // The status service gives the release notes.
  const notes = {
    version: "1.0.59",
    items: [
      { title: "Faster first picture", body: "Connections show the other screen sooner." },
      { title: "Quieter updates", body: "Updates download in the background and install on restart." },
    ],
  };
  const { page, problems } = await open("/?scenario=normal#/settings?section=updates", {
    locale: "en",
    theme: "dark",
    "seen-version": "1.0.58",
  }, { answers: { status_config: true, release_notes: notes } });
  await page.getByRole("status").getByText("Quilmar updated to 1.0.59").waitFor();
  await page.locator("details.whats-new[open]").getByText("Faster first picture").waitFor();
  await page.screenshot({ path: join(screens, "web-whats-new-en-dark.png") });
  assert.equal(await page.evaluate(() => localStorage.getItem("tervane.seen-version")), '"1.0.59"');
  await page.getByRole("button", { name: "Invite a friend" }).click();
  const preview = page.getByRole("textbox", { name: "Invitation text" });
  await preview.waitFor();
  // The dialog shows at once and fills its text when the download links have been read.
  let invitation = "";
  for (const end = Date.now() + 5_000; !invitation && Date.now() < end; ) {
    invitation = await preview.inputValue();
    if (!invitation) await page.waitForTimeout(50);
  }
  assert.match(invitation, /Linux: https:\/\/api\.quilmar\.app\/v1\/app\/download\/linux$/);
  await page.screenshot({ path: join(screens, "web-invite-en-dark.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

// A desktop with nothing to show the tray icon (GNOME without its extension, a bare X server): the
// background setting says that closing the window quits there, in each language; with a tray it
// names the icon's menu.
test("the background setting says what closing the window does on this desktop", async () => {
  const noTray = {
    en: "There is no tray on this desktop, so closing the window quits Quilmar.",
    ru: "На этом рабочем столе нет трея, поэтому закрытие окна завершает Квилмар.",
    zh: "此桌面没有托盘，因此关闭窗口会退出 Quilmar。",
  };
  for (const [lang, text] of Object.entries(noTray)) {
    const { page, problems } = await open("/?scenario=normal#/settings?section=background", { locale: lang, theme: "light" }, {
      answers: { tray_host: false },
    });
    const row = page.locator("#settings-background .switch-row").nth(1);
    await row.getByText(text, { exact: false }).waitFor();
    // Closing quits there: the switch does not say otherwise.
    const toggle = row.getByRole("switch");
    assert.equal(await toggle.isChecked(), false);
    assert.equal(await toggle.isDisabled(), true);
    await page.locator("#settings-background").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(screens, `web-settings-no-tray-${lang}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  }
  const { page, problems } = await open("/?scenario=normal#/settings?section=background", { locale: "en", theme: "light" }, {
    answers: { tray_host: true },
  });
  await page.locator("#settings-background").getByText("The Quilmar icon stays in the tray. Quit from the icon’s menu.").waitFor();
  const toggle = page.locator("#settings-background .switch-row").nth(1).getByRole("switch");
  assert.equal(await toggle.isChecked(), true);
  assert.equal(await toggle.isDisabled(), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a setting changed on the settings page applies at once and is kept", async () => {
  const { page, problems } = await open("/?scenario=normal#/settings?section=appearance", { locale: "en", theme: "light" });
  // The page fetched its own language's texts only; another language's come with the switch.
  const texts = () => page.evaluate(() =>
    performance.getEntriesByType("resource").map((e) => /messages-(\w+)-/.exec(e.name)?.[1]).filter(Boolean).sort());
  await page.getByRole("radio", { name: "Русский" }).waitFor();
  assert.deepEqual(await texts(), ["en"]);
  await page.getByRole("radio", { name: "Русский" }).click();
  await page.getByRole("heading", { name: "Язык и\u00a0оформление" }).waitFor();
  assert.deepEqual(await texts(), ["en", "ru"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("tervane.locale")), '"ru"');
  await page.getByRole("radio", { name: "Темная" }).click();
  // The theme is set by the page's effect, which runs after the click's render is painted.
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark", null, { timeout: 5_000 });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.deepEqual(problems, []);
  await page.close();
});

// A toast over the settings' end: the page scrolls its last line out from under it, in each language.
for (const lang of ["en", "ru", "zh"]) {
  test(`the settings' last line scrolls out from under a toast in ${lang}`, async () => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    const { page, problems } = await open("/?scenario=normal#/settings", { locale: lang, theme: "light" });
    await page.locator(".settings .switch-row").last().waitFor({ timeout: 15_000 });
    await page.evaluate(() => window.__fire("tray://copy-address"));
    const toast = page.locator(".toast").first();
    await toast.waitFor();
    await page.waitForFunction(() => parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--toasts-room")) > 0);
    await page.evaluate(() => document.querySelector(".main").scrollTo({ top: 1e6, behavior: "instant" }));
    const last = await page.locator(".settings .switch-row").last().boundingBox();
    const over = await toast.boundingBox();
    await page.screenshot({ path: join(screens, `web-settings-bottom-toast-${lang}.png`) });
    assert.ok(last.y + last.height <= over.y, `the last line ends at ${last.y + last.height}, the toast begins at ${over.y}`);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("the tray's copy item puts this computer's address on the clipboard and says so in the language", async () => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const { page, problems } = await open("/?scenario=normal#/", { locale: "ru", theme: "light" });
  await page.locator(".this-computer code").waitFor({ timeout: 15_000 });
  await page.evaluate(() => window.__fire("tray://copy-address"));
  await page.getByRole("status").getByText("Адрес 318 452 906 скопирован").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "318452906");
  assert.deepEqual(problems, []);
  await page.close();
});

for (const [lang, title] of [["en", "Quilmar Agent"], ["ru", "Квилмар Агент"], ["zh", "Quilmar 代理端"]]) {
  test(`the agent edition in ${lang} is titled as the agent, in the window and for the tray`, async () => {
    const { page, problems } = await open("/?edition=agent&scenario=normal", { locale: lang, theme: "light" });
    await page.getByRole("heading", { name: title }).waitFor({ timeout: 15_000 });
    assert.equal(await page.title(), title);
    const calls = await page.evaluate(() => window.__calls);
    assert.equal(calls.filter(([c]) => c === "set_shell_texts").pop()?.[1].title, title);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The agent edition's window has no title bar of the window manager's: its panel keeps a strip with
// the window's buttons, drawn above the panel's heading, never over it.
for (const [lang, labels] of [["en", ["Minimize", "Maximize", "Close"]], ["ru", null], ["zh", null]]) {
  for (const theme of ["light", "dark"]) {
    test(`the agent edition in ${lang}, ${theme}: a title strip with the window's three buttons`, async () => {
      const { page, problems } = await open("/?edition=agent&scenario=normal", { locale: lang, theme });
      await page.locator(".agent-root > header h1").waitFor({ timeout: 15_000 });
      const strip = page.locator(".agent-root > .title-strip");
      assert.equal(await strip.getAttribute("data-drag-region"), "");
      const buttons = strip.locator(".window-buttons button");
      assert.equal(await buttons.count(), 3);
      if (labels) for (const [i, label] of labels.entries()) assert.equal(await buttons.nth(i).getAttribute("aria-label"), label);
      const bar = await strip.boundingBox();
      const heading = await page.locator(".agent-root > header").boundingBox();
      assert.equal(bar.y, 0);
      assert.ok(heading.y >= bar.y + bar.height, `the heading at ${heading.y} under the strip (${bar.height} high)`);
      await page.screenshot({ path: join(screens, `web-agent-strip-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("the agent edition's unlocked panel: the start-at-login switch reaches the shell, and \"Report a problem\" opens its dialog", async () => {
  const { page, problems } = await open("/?edition=agent&scenario=normal", { locale: "en", theme: "light", ...AGENT_PASSWORD });
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.getByRole("dialog").getByLabel("Password", { exact: true }).fill("correct horse battery");
  await page.getByRole("button", { name: "Unlock" }).click();
  await page.getByRole("heading", { name: "Administration" }).waitFor();
  const autostart = () => page.evaluate(() => window.__calls.filter(([c]) => c.startsWith("plugin:autostart|")).map(([c]) => c));
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "plugin:autostart|enable"));
  await page.getByRole("switch", { name: "Start with the system" }).click();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "plugin:autostart|disable"));
  assert.equal((await autostart()).pop(), "plugin:autostart|disable");
  await page.getByRole("button", { name: "Report a problem" }).click();
  await page.getByRole("dialog").getByRole("heading", { name: "Report a problem" }).waitFor();
  await page.screenshot({ path: join(screens, "web-agent-report-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the command palette offers the connection for a typed address", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor();
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder("Address, computer or action").fill("482-913.507");
  await page.getByRole("option", { name: "Connect to 482 913 507" }).waitFor();
  assert.equal(await page.getByRole("option", { name: /^Go to / }).count(), 0);
  await page.screenshot({ path: join(screens, "web-palette-en-light.png") });
  await page.getByPlaceholder("Address, computer or action").fill("sett");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Background work" }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

// A word typed whole runs the action it names, not one whose word merely starts with it.
const PALETTE_WORD = {
  en: { placeholder: "Address, computer or action", typed: "add", first: "Add a computer", then: "Copy this computer’s address" },
  ru: { placeholder: /^Адрес, компьютер\sили\sдействие$/, typed: "компьютер", first: "Добавить компьютер", then: "Скопировать адрес этого компьютера" },
};
for (const lang of ["en", "ru"]) {
  test(`the palette offers a whole-word match first: Enter on "${PALETTE_WORD[lang].typed}" opens the add dialog, in ${lang}`, async () => {
    const w = PALETTE_WORD[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme: "light" });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    await page.keyboard.press("Control+k");
    await page.getByPlaceholder(w.placeholder).fill(w.typed);
    const options = page.locator(".palette [role=option]");
    await options.nth(1).waitFor();
    const labels = (await options.allInnerTexts()).map((l) => l.replace(/\u00a0/g, " "));
    assert.equal(labels[0], w.first, labels.join(" | "));
    assert.ok(labels.indexOf(w.then) > 0, labels.join(" | "));
    assert.equal(await options.first().getAttribute("aria-selected"), "true");
    await page.screenshot({ path: join(screens, `web-palette-word-${lang}-light.png`) });
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: w.first }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("session tabs: opened from the palette, moved, cycled and closed with the keys", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor();
  for (const [i, addr] of ["123456789", "731205948"].entries()) {
    await page.keyboard.press("Control+k");
    await page.getByPlaceholder("Address, computer or action").fill(addr);
    await page.keyboard.press("Enter");
    await pushState(page, { state: "connected", path: "direct", detail: { session_id: `v${i}` } }, { nth: i + 1 });
    await page.locator(`#tab-v${i}`).waitFor();
  }
  const clean = (n) => n.replace(/\s*✕$/, "").split("\n").pop().trim();
  const names = async () => (await page.getByRole("tab").allInnerTexts()).map(clean);
  const selected = async () => clean(await page.getByRole("tab", { selected: true }).innerText());
  // The second address is a computer of the book: its tab carries its name.
  assert.deepEqual(await names(), ["Quilmar", "123 456 789", "Home laptop"]);
  assert.match(await selected(), /^Home/);
  await page.getByRole("tab", { name: /Home laptop/ }).focus();
  await page.keyboard.press("Alt+ArrowLeft");
  await page.getByText("“Home laptop”: tab 2 of 3").waitFor();
  assert.deepEqual((await names()).map((n) => n.slice(0, 3)), ["Qui", "Hom", "123"]);
  await page.screenshot({ path: join(screens, "web-tabs-en-light.png") });
  await page.keyboard.press("Control+Tab");
  await page.getByRole("tab", { selected: true, name: /123 456 789/ }).waitFor();
  await page.keyboard.press("Control+Tab");
  await page.getByRole("tab", { selected: true, name: /Quilmar/ }).waitFor();
  await page.getByRole("tab", { name: /Home laptop/ }).focus();
  await page.keyboard.press("Delete");
  assert.deepEqual((await names()).map((n) => n.slice(0, 3)), ["Qui", "123"]);
  // The closed tab's neighbour takes the focus once the strip has drawn without it.
  await page.waitForFunction(() => document.activeElement?.id === "tab-home", null, { timeout: 5_000 });
  assert.deepEqual(problems, []);
  await page.close();
});

// Pushes an onState message on the channel of the nth call of `cmd` (the latest by default), as the
// back end's connection would; waits for that call first.
async function pushState(page, message, { cmd = "engine_connect", nth } = {}) {
  await page.waitForFunction(([c, n]) => window.__calls.filter(([x]) => x === c).length >= (n ?? 1), [cmd, nth]);
  await page.evaluate(([m, c, n]) => {
    const calls = window.__calls.filter(([x]) => x === c);
    const call = n ? calls[n - 1] : calls[calls.length - 1];
    window.__channels[call[1].onState.split(":")[1]](m);
  }, [message, cmd, nth]);
}

const callsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter(([x]) => x === c).map(([, a]) => a), cmd);

// Types an address into the overview's connect box and submits it.
async function connectBox(page, text) {
  const field = page.getByRole("combobox", { name: "Connect to a computer" });
  await field.fill(text);
  await field.press("Enter");
}

test("an agent's open request connects in the background: its tab opens unfocused and the agent is told the session", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor();
  await page.evaluate(() => window.__fire("mcp-open", { request: 7, computer_id: "c1", agent: "claude-code" }));
  await pushState(page, { state: "resolving", path: null });
  const call = (await callsOf(page, "engine_connect"))[0];
  assert.equal(call.address, "482913507");
  assert.equal(call.agent, "claude-code");
  assert.equal(call.computer, "c1");
  // The person's own connect box shows nothing of it.
  assert.equal(await page.locator(".connect-progress").count(), 0);
  await pushState(page, { state: "connected", path: "direct", detail: { session_id: "view-ai" } });
  const tab = page.getByRole("tab", { name: /Office desktop/ });
  await tab.waitFor();
  assert.equal(await tab.getAttribute("aria-selected"), "false");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "mcp_open_result"));
  const results = (await callsOf(page, "mcp_open_result")).map((a) => a.result);
  assert.deepEqual(results.pop(), { outcome: "session", session: "view-ai", attached: false });
  await page.screenshot({ path: join(screens, "web-agent-tab-opened-en-light.png") });
  // A second request for the same computer joins the open tab.
  await page.evaluate(() => window.__fire("mcp-open", { request: 8, computer_id: "c1", agent: "claude-code" }));
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "mcp_open_result").length >= 2);
  assert.deepEqual((await callsOf(page, "mcp_open_result")).pop().result, { outcome: "session", session: "view-ai", attached: true });
  assert.equal((await callsOf(page, "engine_connect")).length, 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("AI agents' folders: the desktop app's folder chooser adds the folder it answers; a cancel adds nothing", async () => {
  const status = (roots) => ({ supported: true, enabled: true, clients: [], allowed: ["c1"], upload_roots: roots,
    download_dir: "/home/me/Downloads", full_log: false });
  const { page, problems } = await open("/?scenario=normal#/settings?section=ai", { locale: "en", theme: "light" }, {
    answers: {
      mcp_status: status(["/home/me/Documents"]), mcp_clients: [], mcp_snippet: "", mcp_journal: [],
      "plugin:dialog|open": { sequence: [null, "/home/me/Projects"] },
      mcp_set_folders: status(["/home/me/Documents", "/home/me/Projects"]),
    },
  });
  const section = page.locator("#settings-ai");
  const add = section.getByRole("button", { name: "Add a folder…" });
  await add.waitFor({ timeout: 15_000 });
  // The person cancels the chooser: nothing is saved.
  await add.click();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "plugin:dialog|open"));
  assert.deepEqual((await callsOf(page, "plugin:dialog|open"))[0], { directory: true, title: "Add a folder" });
  // The second time a folder comes back: it joins the list after the ones there.
  await add.click();
  await section.getByText("/home/me/Projects").waitFor();
  assert.deepEqual(await callsOf(page, "mcp_set_folders"), [
    { uploadRoots: ["/home/me/Documents", "/home/me/Projects"], downloadDir: null },
  ]);
  await section.getByRole("heading", { name: "Folders for the agent’s files" }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(screens, "web-ai-folders-added-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

const CARD_MENU = {
  en: { menu: "Menu of Office desktop", access: "AI access" },
  ru: { menu: "Меню: Office desktop", access: "Доступ для ИИ" },
  zh: { menu: "Office desktop 的菜单", access: "AI 访问" },
};
const agentStatus = (enabled, allowed) => ({ supported: true, enabled, clients: [], allowed, upload_roots: [],
  download_dir: "/home/me/Downloads", full_log: false });

test("a computer card's menu: AI access ticked and unticked from it by keyboard, in three languages", async () => {
  for (const lang of ["en", "ru", "zh"]) {
    const { page, problems } = await open("/?scenario=normal#/computers", { locale: lang, theme: "light" }, {
      answers: { mcp_status: agentStatus(true, ["c1", "c2"]), mcp_set_access: agentStatus(true, ["c2"]) },
    });
    const card = page.locator(".computer").filter({ hasText: "Office desktop" });
    const button = card.getByRole("button", { name: CARD_MENU[lang].menu });
    await button.waitFor({ timeout: 15_000 });
    await page.waitForFunction(() => window.__calls.some(([c]) => c === "mcp_status"));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    // Reached from the keyboard: the button opens the menu with its first item focused.
    await button.focus();
    await page.keyboard.press("Enter");
    const item = card.getByRole("menu").getByRole("menuitemcheckbox", { name: CARD_MENU[lang].access });
    await item.waitFor();
    assert.equal(await item.getAttribute("aria-checked"), "true");
    assert.ok(await item.evaluate((e) => e === document.activeElement));
    await settled(page);
    await page.screenshot({ path: join(screens, `web-card-menu-ai-on-${lang}-light.png`) });
    // Toggling sends the change and shows the status it answers; the menu stays open.
    await page.keyboard.press("Enter");
    await card.getByRole("menuitemcheckbox", { name: CARD_MENU[lang].access, checked: false }).waitFor();
    assert.deepEqual(await callsOf(page, "mcp_set_access"), [{ computerId: "c1", on: false }]);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-card-menu-ai-off-${lang}-light.png`) });
    // Escape closes it and gives the focus back to the button.
    await page.keyboard.press("Escape");
    await card.getByRole("menu").waitFor({ state: "detached" });
    assert.ok(await button.evaluate((e) => e === document.activeElement));
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// Two computers of one name (one of them this computer) and a third: each switch says what tells its
// computer apart, and a tick moves nothing under the pointer, the banner that went included.
const SAME_NAMED = [
  { id: "v1", name: "vm", address: "318452906", system: "Linux" },
  { id: "v2", name: "vm", address: "604227815", system: "" },
  { id: "o1", name: "Office PC upstairs", address: "482913507", system: "Windows 11" },
];
for (const lang of ["en", "ru", "zh"])
  for (const theme of ["light", "dark"])
    test(`AI access: a tick moves no row under the pointer, and says which computer got it, in ${lang} ${theme}`, async () => {
      const t = catalogue(lang);
      const { page, problems } = await open("/#/settings?section=ai", { locale: lang, theme }, {
        answers: {
          ...signedIn(SAME_NAMED), mcp_status: agentStatus(true, []), mcp_clients: [], mcp_snippet: "", mcp_journal: [],
          mcp_set_access: { sequence: [agentStatus(true, ["v1"]), agentStatus(true, ["v1", "v2"])] },
        },
      });
      const section = page.locator("#settings-ai");
      const rows = section.locator(".ai-computer");
      await rows.nth(2).waitFor({ timeout: 15_000 });
      await section.getByText(t("ai.settings.noAccess")).waitFor();
      // Apart by what they are: this computer marked, each with its address.
      const lines = (await rows.allInnerTexts()).map(plain);
      assert.match(lines[0], new RegExp(`^vm\\s+${plain(t("computers.thisComputer"))} · 318 452 906$`), lines.join(" | "));
      assert.match(lines[1], /^vm\s+604 227 815$/, lines.join(" | "));
      const boxes = () => rows.evaluateAll((rs) => rs.map((r) => { const b = r.querySelector("input").getBoundingClientRect(); return [b.x, b.y, b.width, b.height].map(Math.round); }));
      const before = await boxes();
      await page.screenshot({ path: join(screens, `web-ai-access-before-${lang}-${theme}.png`) });
      // The first vm's switch, then the second's, pressed where each was drawn before anything changed.
      const at = (b) => ({ x: b[0] + b[2] / 2, y: b[1] + b[3] / 2 });
      await page.mouse.click(at(before[0]).x, at(before[0]).y);
      await section.locator(".ai-computer input:checked").first().waitFor();
      const toast = page.locator(".toast");
      await toast.filter({ hasText: "318 452 906" }).waitFor();
      assert.equal(plain(await toast.first().innerText()).includes(plain(t("ai.settings.computers.on", { name: "vm", address: "318 452 906" }))), true, await toast.first().innerText());
      assert.equal(await section.getByText(t("ai.settings.noAccess")).isVisible(), false);
      assert.deepEqual(await boxes(), before, "a row moved under the pointer");
      await page.mouse.click(at(before[1]).x, at(before[1]).y);
      await toast.filter({ hasText: "604 227 815" }).waitFor();
      assert.deepEqual(await callsOf(page, "mcp_set_access"), [{ computerId: "v1", on: true }, { computerId: "v2", on: true }]);
      assert.deepEqual(await boxes(), before, "a row moved under the pointer");
      await page.screenshot({ path: join(screens, `web-ai-access-after-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });

// Two computers of one name in each list: the book's cards, the palette, the connect box (which
// offers the matches instead of saying none does) and the devices page each tell them apart.
const VM_DEVICES = () => [
  { ...THIS_PC, id: "d1", name: "vm", created_at: "2026-12-30T18:05:00Z", last_seen_at: minutesAgo(0) },
  { ...PHONE, id: "d2", name: "vm", platform: "linux", created_at: "2026-12-30T18:09:00Z", last_seen_at: minutesAgo(0) },
];
for (const lang of ["en", "ru", "zh"])
  for (const theme of ["light", "dark"])
    test(`two computers of one name are told apart in the book, the palette, the connect box and the devices, in ${lang} ${theme}`, async () => {
      const t = catalogue(lang);
      const { page, problems } = await open("/#/", { locale: lang, theme }, {
        answers: { ...signedIn(SAME_NAMED), devices_list: { ok: true, devices: VM_DEVICES() } },
      });
      const cards = page.locator("li.computer").filter({ hasText: /^vm/ });
      await cards.nth(1).waitFor({ timeout: 15_000 });
      const texts = (await cards.allInnerTexts()).map(plain);
      assert.ok(texts[0].includes("318 452 906") && texts[0].includes(plain(t("computers.thisComputer"))), texts.join(" | "));
      assert.ok(texts[1].includes("604 227 815"), texts.join(" | "));
      // The connect box: Enter on the shared name offers both, each with its address.
      await page.locator("#connect-field").fill("vm");
      await page.keyboard.press("Enter");
      await textIs(page.locator(".connect-box .hint"), plain(t("connect.several")));
      const options = page.locator("#connect-list [role=option]");
      await options.nth(1).waitFor();
      assert.deepEqual((await options.allInnerTexts()).map((o) => plain(o).replace(/\s+/g, " ")), ["vm 318 452 906", "vm 604 227 815"]);
      await page.screenshot({ path: join(screens, `web-same-name-connect-${lang}-${theme}.png`) });
      // The palette names each with its address.
      await page.keyboard.press("Escape");
      await page.keyboard.press("Control+k");
      await page.locator(".palette input").fill("vm");
      const found = page.locator(".palette [role=option]").filter({ hasText: /^vm/ });
      await found.nth(1).waitFor();
      assert.deepEqual((await found.allInnerTexts()).map(plain), ["vm · 318 452 906", "vm · 604 227 815"]);
      await page.screenshot({ path: join(screens, `web-same-name-palette-${lang}-${theme}.png`) });
      await page.keyboard.press("Escape");
      // The devices page: this device marked, and each added at its own time.
      await page.evaluate(() => (location.hash = "#/devices"));
      const rows = page.locator(".device-row");
      await rows.nth(1).waitFor();
      const lines = (await rows.allInnerTexts()).map(plain);
      assert.notEqual(lines[0], lines[1]);
      assert.ok(lines.some((l) => l.includes(plain(t("devices.this")))), lines.join(" | "));
      await page.screenshot({ path: join(screens, `web-same-name-devices-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });

// A request from a device whose name the account's other computers share: the request dialog gives
// its address, and the system the book knows for that address; one the book knows no system of
// keeps the address alone.
for (const lang of ["en", "ru", "zh"])
  for (const theme of ["light", "dark"])
    test(`a request from a device of a shared name gives its address and known system, in ${lang} ${theme}`, async () => {
      const t = catalogue(lang);
      const computers = [...SAME_NAMED, { id: "v3", name: "vm", address: "771004239", system: "Ubuntu 24.04" }];
      const { page, problems } = await open("/#/", { locale: lang, theme }, { answers: { ...signedIn(computers), devices_list: { ok: true, devices: VM_DEVICES() } } });
      await page.locator("li.computer").nth(2).waitFor({ timeout: 15_000 });
      const device = page.locator("[role=alertdialog] .request-device");
      for (const [req, address, system] of [["s1", "771004239", "Ubuntu 24.04"], ["s2", "604227815", null]]) {
        await page.evaluate((r) => window.__fire("engine-incoming", { type: "incoming", window: false, request: r }), {
          ...REQUEST(req, { viewer_device: "vm", viewer_address: address }), received_at: Date.now(),
        });
        const grouped = address.replace(/(\d{3})(?=\d)/g, "$1 ");
        const want = system ? t("incoming.viaSystem").replace("{address}", grouped).replace("{device}", "vm").replace("{system}", system) : t("incoming.via").replace("{address}", grouped).replace("{device}", "vm");
        await textIs(device, plain(want));
        await settled(page);
        await page.locator("[role=alertdialog]").screenshot({ path: join(screens, `web-same-name-request-${req}-${lang}-${theme}.png`) });
        await page.locator("[role=alertdialog] [data-decline]").click();
        await page.locator("[role=alertdialog]").waitFor({ state: "detached" });
      }
      assert.deepEqual(problems, []);
      await page.close();
    });

// Two requests from devices called "vm" signed in to the account signed in here, then one from a
// stranger's new account of the same name: the request window (which has no address book) tells
// each by its address and says whose account it is, and how new the account is warns of the
// stranger alone; the main window's dialog says the same.
for (const lang of ["en", "ru", "zh"])
  for (const theme of ["light", "dark"])
    test(`requests from devices of a shared name in the request window say whose account asks, in ${lang} ${theme}`, async () => {
      const t = catalogue(lang);
      const today = plain(t("incoming.newAccount").match(/=0 \{([^}]*)\}/)[1]);
      const own = plain(t("incoming.ownAccount"));
      const vm = (req, address, name) => REQUEST(req, { viewer_name: name, account_age_days: 0, viewer_device: "vm", viewer_address: address, first_contact: false });
      const asks = [
        [vm("o1", "771004239", SIGNED_IN.email), "771 004 239", true],
        [vm("o2", "604227815", SIGNED_IN.email), "604 227 815", true],
        [vm("s1", "905118372", "stranger@example.net"), "905 118 372", false],
      ];
      const payload = (r, rev) => ({ request: r, window_revision: rev, rotating: false, deadline_at: Date.now() + 45_000 });
      const { page, problems } = await open("/", { locale: lang, theme }, {
        answers: { incoming_window_ready: payload(asks[0][0], "1"), auth_me: SIGNED_IN },
        prepare: async (p) => {
          await p.addInitScript(() => (window.__TERVANE_INCOMING__ = {}));
          await p.setViewportSize({ width: 468, height: 720 });
        },
      });
      const card = page.getByRole("alertdialog");
      const badgesAre = async (at, want) => {
        const badges = at.locator(".request-badges .pill-badge");
        const until = Date.now() + 10_000;
        let seen = [];
        while (Date.now() < until) {
          seen = (await badges.allInnerTexts()).map(plain);
          if (JSON.stringify(seen) === JSON.stringify(want)) return;
          await new Promise((r) => setTimeout(r, 100));
        }
        assert.deepEqual(seen, want, "the card's badges");
      };
      const check = async (at, address, mine, shot) => {
        await textIs(at.locator(".request-device"), plain(t("incoming.via").replace("{address}", address).replace("{device}", "vm")));
        await badgesAre(at, [mine ? own : today, plain(t("incoming.inBook"))]);
        await settled(page);
        await at.screenshot({ path: join(screens, shot) });
      };
      for (const [i, [r, address, mine]] of asks.entries()) {
        if (i > 0) await page.evaluate((v) => window.__fire("incoming://data", v), payload(r, String(i + 1)));
        await card.locator(`[id="${r.req}-who"]`).waitFor({ timeout: 15_000 });
        await check(card, address, mine, `web-request-window-same-name-${r.req}-${lang}-${theme}.png`);
      }
      assert.deepEqual(problems, []);
      await page.close();

      // The main window's dialog knows the account from its own sign-in.
      const main = await open("/#/", { locale: lang, theme }, { answers: signedIn(SAME_NAMED) });
      await main.page.locator("li.computer").nth(1).waitFor({ timeout: 15_000 });
      for (const [r, address, mine] of [asks[0], asks[2]]) {
        await main.page.evaluate((v) => window.__fire("engine-incoming", { type: "incoming", window: false, request: v }), { ...r, received_at: Date.now() });
        const dialog = main.page.getByRole("alertdialog");
        await dialog.locator(`[id="${r.req}-who"]`).waitFor();
        await badgesAre(dialog, [mine ? own : today, plain(t("incoming.inBook"))]);
        await settled(main.page);
        await dialog.screenshot({ path: join(screens, `web-request-dialog-same-name-${r.req}-${lang}-${theme}.png`) });
        await dialog.locator("[data-decline]").click();
        await dialog.waitFor({ state: "detached" });
      }
      assert.deepEqual(main.problems, []);
      await main.page.close();
    });

// The sidebar's version chip opens the settings at "Version and updates", from any page.
for (const lang of ["en", "ru", "zh"])
  for (const theme of ["light", "dark"])
    test(`the version chip opens the settings at their version and updates, in ${lang} ${theme}`, async () => {
      const t = catalogue(lang);
      for (const from of ["#/", "#/settings?section=ai"]) {
        const { page, problems } = await open(`/${from}`, { locale: lang, theme }, { answers: signedIn() });
        const chip = page.locator("nav.sidebar .version-chip, .sidebar .version-chip").first();
        await chip.waitFor({ timeout: 15_000 });
        await chip.click();
        const heading = page.getByRole("heading", { name: t("updates.title"), exact: true });
        await heading.waitFor();
        await page.waitForFunction(() => {
          const h = [...document.querySelectorAll("h2")].find((x) => x.id === "settings-updates-title");
          const r = h?.getBoundingClientRect();
          return r && r.top >= 0 && r.bottom <= innerHeight;
        }, null, { timeout: 10_000 });
        assert.match(page.url(), /section=updates/);
        // Scrolled away and pressed again: the section comes back into view.
        await page.locator("#main").evaluate((m) => m.scrollTo(0, 0));
        await page.waitForFunction(() => document.getElementById("settings-updates-title").getBoundingClientRect().top > innerHeight || document.getElementById("main").scrollTop === 0);
        await chip.click();
        await page.waitForFunction(() => {
          const r = document.getElementById("settings-updates-title").getBoundingClientRect();
          return r.top >= 0 && r.bottom <= innerHeight;
        }, null, { timeout: 10_000 });
        await page.screenshot({ path: join(screens, `web-version-chip-${from === "#/" ? "overview" : "settings"}-${lang}-${theme}.png`) });
        assert.deepEqual(problems, []);
        await page.close();
      }
    });

test("a computer card's menu: no AI item while agents are off; a click outside closes the menu", async () => {
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "en", theme: "dark" }, {
    answers: { mcp_status: { sequence: [agentStatus(false, []), agentStatus(true, [])] } },
  });
  const card = page.locator(".computer").filter({ hasText: "Office desktop" });
  await card.waitFor({ timeout: 15_000 });
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "mcp_status"));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  const button = card.getByRole("button", { name: CARD_MENU.en.menu });
  await button.click();
  await card.getByRole("menuitem", { name: "Details" }).waitFor();
  assert.equal(await card.getByRole("menuitemcheckbox", { name: "AI access" }).count(), 0);
  await button.click();
  // The agent server reports a change: the status is read again and the menus get the AI item.
  await page.evaluate(() => window.__fire("mcp-status"));
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "mcp_status").length > 1);
  await button.click();
  const item = card.getByRole("menuitemcheckbox", { name: "AI access" });
  assert.equal(await item.getAttribute("aria-checked"), "false");
  await settled(page);
  await page.screenshot({ path: join(screens, "web-card-menu-ai-off-en-dark.png") });
  await page.getByRole("heading", { name: "Computers" }).click();
  await card.getByRole("menu").waitFor({ state: "detached" });
  assert.equal(await page.getByRole("button", { name: /^Menu of / }).count(), 3);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the menu of a card low on the page stays open while its first item's focus scrolls it into view, and through a scroll", async () => {
  const { page, problems } = await open("/?scenario=many#/computers", { locale: "en", theme: "light" });
  const card = page.locator(".computer").filter({ hasText: "Workstation 48" });
  const button = card.getByRole("button", { name: "Menu of Workstation 48" });
  await button.waitFor({ timeout: 15_000 });
  await button.scrollIntoViewIfNeeded();
  // The button at the very bottom of the view: the menu under it is out of view until its focus scrolls.
  await page.evaluate(() => {
    const b = document.querySelector('[aria-label="Menu of Workstation 48"]');
    const r = b.getBoundingClientRect();
    const scroller = (function find(e) { return !e || e.scrollHeight > e.clientHeight + 1 && getComputedStyle(e).overflowY !== "visible" ? e : find(e.parentElement); })(b.parentElement) ?? document.scrollingElement;
    scroller.scrollBy(0, r.bottom - innerHeight + 2);
  });
  await settled(page);
  await button.click();
  const menu = card.getByRole("menu");
  await menu.waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300)))));
  assert.equal(await menu.count(), 1);
  assert.ok(await menu.evaluate((m) => m.contains(document.activeElement)));
  await page.screenshot({ path: join(screens, "web-card-menu-low-en-light.png") });
  // It moves with its card, so a scroll leaves it open; Escape gives the focus back to the button.
  await page.mouse.wheel(0, -200);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300)))));
  assert.equal(await menu.count(), 1);
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.ok(await button.evaluate((e) => e === document.activeElement));
  assert.deepEqual(problems, []);
  await page.close();
});

test("connecting by address: each step shown in turn, then the tab placed over its screen area", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor();
  await connectBox(page, "123-456\u00a0789");
  await pushState(page, { state: "resolving", path: null });
  const progress = page.locator(".connect-progress");
  await progress.locator(".step-text").getByText("Looking for 123 456 789…").waitFor();
  await page.screenshot({ path: join(screens, "web-connect-resolving-en-light.png") });
  const call = (await callsOf(page, "engine_connect"))[0];
  assert.equal(call.address, "123456789");
  assert.equal(call.relay, false);
  assert.match(call.attemptId, /^[0-9a-f-]{36}$/);
  await pushState(page, { state: "punching", path: null, detail: { deadline_ms: 1200 } });
  await progress.locator(".step-text").getByText("Direct connection…").waitFor();
  await progress.locator(".countdown").waitFor();
  await page.screenshot({ path: join(screens, "web-connect-punching-en-light.png") });
  // The direct attempt's time runs out while the engine goes on: the count goes rather than standing
  // at "0.0 s", and the step stays.
  await progress.locator(".countdown").waitFor({ state: "detached", timeout: 5_000 });
  await progress.locator(".step-text").getByText("Direct connection…").waitFor();
  await pushState(page, { state: "relay", path: "relay" });
  await progress.getByRole("listitem").filter({ hasText: "Relay" }).waitFor();
  await pushState(page, { state: "securing", path: "relay" });
  await progress.locator(".step-text").getByText("Securing the connection").waitFor();
  await pushState(page, { state: "awaiting_host", path: "relay", detail: { sas: "482913" } });
  await progress.getByText("482 913").waitFor();
  await progress.getByText("It must match the code on that computer’s screen").waitFor();
  assert.equal(await progress.locator("[aria-current=step]").innerText(), "Confirmation");
  await page.screenshot({ path: join(screens, "web-connect-awaiting-en-light.png") });
  await pushState(page, { state: "connected", path: "relay", detail: { session_id: "view-1" } });
  await page.getByRole("tab", { name: /123 456 789/ }).waitFor();
  await page.getByRole("status").getByText("Connected to “123 456 789”").waitFor();
  await page.getByRole("toolbar", { name: "Session with “123 456 789”" }).waitFor();
  // The picture window goes exactly over the screen area (device pixel ratio 1).
  await page.waitForFunction(() => window.__calls.some(([c, a]) => c === "engine_surface" && a.rect));
  const area = await page.locator(".screen-area").boundingBox();
  const placed = (await callsOf(page, "engine_surface")).filter((a) => a.id === "view-1" && a.rect).pop().rect;
  for (const k of ["x", "y", "width", "height"]) assert.ok(Math.abs(placed[k] - area[k]) < 0.51, `${k}: ${placed[k]} against ${area[k]}`);
  assert.equal(placed.radii.length, 4);
  // Until the first picture the line under the screen says that it is awaited.
  await page.locator(".screen-hint").getByText("Waiting for the picture from that computer…").waitFor();
  await page.screenshot({ path: join(screens, "web-viewer-tab-waiting-en-light.png") });
  await page.evaluate(() => window.__fire("engine-session-control", { id: "view-1", key: "size", value: "1920x1080" }));
  await page.getByText("Click the screen to control that computer. A click outside it takes the keyboard back").waitFor();
  await page.locator(".screen-area").focus();
  await page.getByText("Keyboard and mouse go to that computer · Ctrl+Alt+Shift+Z: take them back").waitFor();
  await page.screenshot({ path: join(screens, "web-viewer-tab-en-light.png") });
  // The home tab hides the area: the window is hidden (rect null).
  await page.getByRole("tab", { name: "Quilmar" }).click();
  await page.waitForFunction(() => {
    const last = window.__calls.filter(([c, a]) => c === "engine_surface" && a.id === "view-1").pop();
    return last && last[1].rect === null;
  });
  // Connecting to the open computer again switches to its tab.
  await connectBox(page, "123456789");
  await page.getByRole("tab", { name: /123 456 789/, selected: true }).waitFor();
  assert.equal((await callsOf(page, "engine_connect")).length, 1);
  await page.getByRole("button", { name: "End" }).click();
  await page.getByRole("dialog", { name: "Session ended" }).getByText("Session with “123 456 789” ended").waitFor();
  await page.waitForFunction(() => window.__calls.some(([c, a]) => c === "engine_close" && a.id === "view-1"));
  assert.deepEqual(problems, []);
  await page.close();
});

// "Reconnect through the relay" dials again once the session is closed: the computer there would
// otherwise still have the old one and turn the new one away as busy with another session.
test("reconnecting through the relay closes the session before it dials again", async () => {
  // The session's last picture is kept first (a moment's work), as a real one is.
  const picture = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" }, { answers: { engine_snapshot: picture } });
  await page.locator(".computer").first().waitFor();
  await connectBox(page, "123456789");
  await pushState(page, { state: "connected", path: "direct", detail: { session_id: "view-1" } });
  const bar = page.getByRole("toolbar", { name: "Session with “123 456 789”" });
  await bar.locator(".quality").click();
  await page.getByRole("button", { name: "Reconnect through the relay" }).click();
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "engine_connect").length === 2);
  const order = await page.evaluate(() =>
    window.__calls
      .map(([c, a]) => (c === "engine_close" ? `close ${a.id}` : c === "engine_connect" ? `connect relay=${a.relay}` : null))
      .filter(Boolean),
  );
  assert.deepEqual(order, ["connect relay=false", "close view-1", "connect relay=true"]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a wrong password, then the right one, then the offer to remember it", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "dark" }, { answers: { engine_assistance_cancel: true } });
  const card = page.locator(".computer").filter({ hasText: "Office desktop" });
  await card.getByRole("button", { name: "Connect" }).click();
  assert.equal((await callsOf(page, "engine_connect").then((c) => c[0]))?.computer, undefined === 1 ? "" : "c1");
  await pushState(page, { state: "auth", path: null, detail: { auth: "required" } });
  const dialog = page.getByRole("dialog", { name: "Password for “Office desktop”" });
  await dialog.getByText("The permanent password is set on that computer").waitFor();
  await dialog.getByLabel("Password", { exact: true }).fill("violet tram");
  await dialog.getByRole("button", { name: "Connect" }).click();
  await pushState(page, { state: "auth", path: null, detail: { auth: "wrong" } }, { nth: 2 });
  await dialog.getByRole("alert").getByText("Wrong password. Check the keyboard layout and Caps Lock.").waitFor();
  await page.screenshot({ path: join(screens, "web-connect-password-wrong-en-dark.png") });
  await dialog.getByLabel("Password", { exact: true }).fill("violet tram under seven bridges");
  // Enter in the field submits (the dialog's Cancel, placed first, must not take it).
  await dialog.getByLabel("Password", { exact: true }).press("Enter");
  await pushState(page, { state: "connected", path: "direct", detail: { session_id: "v-office" } }, { nth: 3 });
  await page.getByRole("tab", { name: /Office desktop/ }).waitFor();
  assert.equal(await dialog.count(), 0);
  const tries = (await callsOf(page, "engine_connect")).map((a) => a.password);
  assert.deepEqual(tries, [undefined, "violet tram", "violet tram under seven bridges"]);
  const cancels = (await callsOf(page, "engine_assistance_cancel")).length;
  assert.equal(cancels, 2);
  await page.getByRole("status").getByText("Remember the password for “Office desktop”?").waitFor();
  await page.screenshot({ path: join(screens, "web-connect-password-offer-en-dark.png") });
  // Ended and connected again, the password asked once more: its field comes empty, not with the
  // password typed before (not even for the moment before it would clear).
  await page.evaluate(() => {
    window.__passwordFieldFirst = [];
    new MutationObserver(() => {
      const f = document.getElementById("password-field");
      if (f && !f.dataset.seen) {
        f.dataset.seen = "1";
        window.__passwordFieldFirst.push(f.value);
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.locator(".session-toolbar, [role=toolbar]").first().getByRole("button", { name: "End" }).click();
  await page.getByRole("dialog", { name: "Session ended" }).getByRole("button", { name: "Connect again" }).click();
  await pushState(page, { state: "auth", path: null, detail: { auth: "required" } }, { nth: 4 });
  await dialog.getByText("The permanent password is set on that computer").waitFor();
  assert.equal(await dialog.getByLabel("Password", { exact: true }).inputValue(), "");
  assert.deepEqual(await page.evaluate(() => window.__passwordFieldFirst), [""]);
  assert.deepEqual(problems, []);
  await page.close();
});

// While the request waits for the person there, the permanent password can be used instead; the dialog
// goes back to the waiting request, and a password refused there offers asking the person.
// A password not taken there (none set, turned off, or not readable there now: the viewer cannot tell
// which) is told as not taken, not as none.
for (const [locale, offer, keep, ask, absent] of [
  ["en", "I have the permanent password of that computer", "Keep waiting for the person there", "Ask the person there instead", /^That computer isn’t taking a permanent password now \(none is set there, it was turned off, or it can’t be read there now\)/],
  ["ru", "У меня есть постоянный пароль того компьютера", "Ждать ответа там", "Спросить человека там", /^Тот компьютер сейчас не\sпринимает постоянный пароль/],
  ["zh", "我有那台电脑的固定密码", "继续等待那边的人", "改为询问那边的人", /^那台电脑现在不接受固定密码/],
]) {
  test(`the permanent password while the person there is asked (${locale})`, async () => {
    const { page, problems } = await open("/?scenario=normal#/", { locale, theme: "light" }, { answers: { engine_assistance_cancel: true } });
    const field = page.getByRole("combobox").first();
    await field.fill("123456789");
    await field.press("Enter");
    await pushState(page, { state: "awaiting_host", path: null, detail: { sas: "123 456", timeout_s: 60 } });
    await page.getByRole("button", { name: offer }).click();
    const dialog = page.locator(".password-dialog");
    await dialog.getByRole("button", { name: keep }).waitFor();
    await page.screenshot({ path: join(screens, `web-connect-password-while-asked-${locale}-light.png`) });
    // Each button's text on one line: a row too narrow for all three puts the other way above.
    const lines = await dialog.locator(".actions .button").evaluateAll((bs) =>
      bs.map((b) => {
        const r = document.createRange();
        r.selectNodeContents(b);
        return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
      }),
    );
    assert.deepEqual(lines, [1, 1, 1]);
    await dialog.getByRole("button", { name: keep }).click();
    assert.equal(await dialog.count(), 0);
    assert.equal((await callsOf(page, "engine_connect")).length, 1);
    // The password refused there: asking the person instead starts a request without it.
    await page.getByRole("button", { name: offer }).click();
    await dialog.locator("input").first().fill("an old permanent password");
    await dialog.locator("input").first().press("Enter");
    await pushState(page, { state: "auth", path: null, detail: { auth: "wrong" } }, { nth: 2 });
    await dialog.getByRole("button", { name: ask }).click();
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === "engine_connect").length >= 3);
    assert.equal((await callsOf(page, "engine_connect"))[2].password, undefined);
    // The password offered again while the new request waits, and that computer takes none now.
    await pushState(page, { state: "awaiting_host", path: null, detail: { sas: "123 456", timeout_s: 60 } }, { nth: 3 });
    await page.getByRole("button", { name: offer }).click();
    await dialog.locator("input").first().fill("the permanent password");
    await dialog.locator("input").first().press("Enter");
    await pushState(page, { state: "auth", path: null, detail: { auth: "absent" } }, { nth: 4 });
    await dialog.locator("#password-body").getByText(absent).waitFor();
    // No password there: no field to type one into, asking the person there is the way on.
    assert.equal(await dialog.locator("input").count(), 0);
    assert.equal(await dialog.locator(".button-primary").innerText(), ask);
    await page.screenshot({ path: join(screens, `web-connect-password-not-taken-${locale}-light.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

const FAILURES = [
  ["offline", {}, "Computer 123 456 789 is offline. Check that Quilmar is running on it."],
  ["rejected", {}, "The request was declined on that computer."],
  ["host_key_changed", {}, "The computer’s key has changed, so the connection was stopped."],
  ["not_found", {}, "No computer has the address 123 456 789 right now. If it worked before, its address may have changed: ask for the current one."],
  ["busy", { busy_with: "Anna’s laptop" }, "Anna’s laptop is controlling this computer now. You can connect when that session ends."],
  ["busy", {}, "That computer is busy with another session."],
  ["locked", {}, "Too many wrong passwords. Wait a little and try again."],
  ["device_pending", {}, "Confirm the sign-in on another of your devices or enter your recovery key."],
  ["service", {}, "Can’t reach the Quilmar service. Check the internet connection and try again."],
  ["unsupported", {}, "For now you can connect to other computers only from a Mac. The version for this system is on its way."],
  ["pair_gone", {}, "That computer is offline or doesn’t let you back any more. Ask for its current address and connect with it."],
  ["account_blocked", {}, "Your account is blocked after reports from other people. If this is a mistake, write to support."],
  // A request that never waited for the person there names no time.
  ["timeout", { timeout_s: 15 }, "Nobody answered the request on that computer in time."],
  ["unreachable", {}, "No connection could be made to 123 456 789: it didn’t answer. It may be switched off, or a network between you blocks the way."],
  ["rendezvous", {}, "The address server doesn’t answer, so 123 456 789 couldn’t be looked up. Check the internet connection and try again."],
  [undefined, {}, "No connection could be made to 123 456 789: it didn’t answer. It may be switched off, or a network between you blocks the way."],
];

test("failures show their reasons; retry connects again, dismiss clears the bar", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor();
  const bar = page.locator(".connect-failed");
  for (const [i, [reason, extra, text]] of FAILURES.entries()) {
    await connectBox(page, "123 456 789");
    const detail = reason ? { reason, ...extra } : extra;
    await pushState(page, { state: "failed", path: null, detail }, { nth: i + 1 });
    await bar.getByText(text).waitFor();
    await bar.getByText("Couldn’t connect").waitFor();
    if (i === 0 || reason === "busy") await page.screenshot({ path: join(screens, `web-connect-failed-${reason}-${i}-en-light.png`) });
    await bar.getByRole("button", { name: "Dismiss" }).click();
    await bar.waitFor({ state: "detached" });
  }
  // A rejected call is a failure with its reason too; Try again starts a new attempt.
  await connectBox(page, "234 567 891");
  await pushState(page, { state: "failed", path: null, detail: { reason: "offline" } }, { nth: FAILURES.length + 1 });
  await bar.getByRole("button", { name: "Try again" }).click();
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === "engine_connect").length === n, FAILURES.length + 2);
  assert.equal(await bar.count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

const TAKES_NOBODY = {
  en: { body: /^That computer takes only its permanent password: requests to the person there are turned off\./, closed: /^Nobody can connect to 123 456 789 now: it takes no requests and has no permanent password\./ },
  ru: { body: /^Тот компьютер впускает только по\sпостоянному паролю: запросы человеку там выключены\./, closed: /^Сейчас к\s123 456 789 никто не\sможет подключиться/ },
  zh: { body: /^那台电脑只接受其固定密码：/, closed: /^现在没有人能连接到 123 456 789：它不接受请求，也没有设置固定密码。/ },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`a computer that takes nobody says so first, again on Try again, and one with a password offers its field, in ${lang}`, async () => {
    const want = TAKES_NOBODY[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme });
    await page.locator(".computer").first().waitFor();
    const field = page.locator("input[role=combobox]");
    const dialog = page.locator(".password-dialog");
    const bar = page.locator(".connect-failed");
    // Requests off there: the page asks whether that computer has a password before any field.
    const requestsOff = async (nth) => {
      await pushState(page, { state: "auth", path: null, detail: { auth: "required", password_only: true } }, { nth });
      await page.waitForFunction((n) => window.__calls.filter(([c]) => c === "engine_connect").length === n, nth + 1);
      const probe = (await callsOf(page, "engine_connect"))[nth];
      assert.equal(probe.passwordProbe, true);
      assert.equal(probe.password, undefined);
      assert.equal(await dialog.count(), 0);
    };
    await field.fill("123 456 789");
    await field.press("Enter");
    await requestsOff(1);
    // It has none: the first thing said is that nobody can connect to it now.
    await pushState(page, { state: "auth", path: null, detail: { auth: "absent" } }, { nth: 2 });
    await bar.getByText(want.closed).waitFor();
    assert.equal(await dialog.count(), 0);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-connect-takes-nobody-${lang}-${theme}.png`) });
    // Try again: the same two steps, the same words, still no field.
    await bar.locator(".button-primary").click();
    await requestsOff(3);
    await pushState(page, { state: "auth", path: null, detail: { auth: "absent" } }, { nth: 4 });
    await bar.getByText(want.closed).waitFor();
    assert.equal(await dialog.count(), 0);
    await bar.locator(".button-ghost").last().click();
    await bar.waitFor({ state: "detached" });

    // Requests off with a password there: its field, and no request to the person offered.
    await field.fill("234 567 891");
    await field.press("Enter");
    await requestsOff(5);
    await pushState(page, { state: "auth", path: null, detail: { auth: "required" } }, { nth: 6 });
    await dialog.locator("#password-body").getByText(want.body).waitFor();
    assert.equal(await dialog.locator(".actions .button-ghost").count(), 0);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-connect-takes-nobody-password-${lang}-${theme}.png`) });
    await dialog.locator("#password-field").fill("the permanent one");
    await dialog.locator("#password-field").press("Enter");
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === "engine_connect").length === 7);
    const typed = (await callsOf(page, "engine_connect"))[6];
    assert.equal(typed.password, "the permanent one");
    assert.equal(typed.passwordProbe, undefined);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// A book computer whose saved password that computer no longer takes (it has none now): no password
// field, only asking the person there; requests off there as well, nobody can connect, and Try again
// asks the person at once (the saved password is still tried first) and says so again.
const SAVED_ABSENT = {
  en: { ask: "Ask the person there instead", absent: /^That computer isn’t taking a permanent password now/, closed: /^Nobody can connect to 731 205 940 now: it takes no requests and has no permanent password\./ },
  ru: { ask: "Спросить человека там", absent: /^Тот компьютер сейчас не\sпринимает постоянный пароль/, closed: /^Сейчас к\s731 205 940 никто не\sможет подключиться/ },
  zh: { ask: "改为询问那边的人", absent: /^那台电脑现在不接受固定密码/, closed: /^现在没有人能连接到 731 205 940：/ },
};
for (const [lang, theme] of [["en", "dark"], ["ru", "light"], ["zh", "dark"]]) {
  test(`a saved password that computer has no more: no field, asking the person there; nobody there says so, in ${lang}`, async () => {
    const want = SAVED_ABSENT[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme }, { answers: { engine_assistance_cancel: true } });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    await page.keyboard.press("Control+n");
    const add = page.locator(".dialog form").first();
    await add.locator("input").first().fill("731 205 940");
    await add.locator("input").nth(1).fill("Lab PC");
    await add.locator("input[type=password]").fill("the old saved one");
    await add.locator("input[type=password]").press("Enter");
    await add.waitFor({ state: "detached" });
    const connects = () => callsOf(page, "engine_connect");
    const count = (n) => page.waitForFunction((k) => window.__calls.filter(([c]) => c === "engine_connect").length === k, n);
    const dialog = page.locator(".password-dialog");
    const bar = page.locator(".connect-failed");
    await page.locator("#connect-field").fill("731 205 940");
    await page.locator("#connect-field").press("Enter");
    // The saved password goes first; that computer answers that it has none.
    await count(1);
    assert.equal((await connects())[0].password, "the old saved one");
    await pushState(page, { state: "auth", path: null, detail: { auth: "absent" } }, { nth: 1 });
    await dialog.locator("#password-body").getByText(want.absent).waitFor();
    assert.equal(await dialog.locator("input").count(), 0);
    assert.equal(await dialog.locator(".button-primary").innerText(), want.ask);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-connect-saved-password-absent-${lang}-${theme}.png`) });
    // Asking the person there: a request, which that computer turns away too. Nothing more is asked
    // of it (it said it has no password): nobody can connect.
    await dialog.locator(".button-primary").click();
    await count(2);
    assert.equal((await connects())[1].password, undefined);
    await pushState(page, { state: "auth", path: null, detail: { auth: "required", password_only: true } }, { nth: 2 });
    await bar.getByText(want.closed).waitFor();
    assert.equal(await dialog.count(), 0);
    assert.equal((await connects()).length, 2);
    // Try again: the saved password, then the person asked at once, with no dialog on the way.
    await bar.locator(".button-primary").click();
    await count(3);
    assert.equal((await connects())[2].password, "the old saved one");
    await pushState(page, { state: "auth", path: null, detail: { auth: "absent" } }, { nth: 3 });
    await count(4);
    assert.equal((await connects())[3].password, undefined);
    assert.equal(await dialog.count(), 0);
    await pushState(page, { state: "auth", path: null, detail: { auth: "required", password_only: true } }, { nth: 4 });
    await bar.getByText(want.closed).waitFor();
    assert.equal(await dialog.count(), 0);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-connect-saved-password-nobody-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("a card that started the attempt shows its failure itself, the bar does not", async () => {
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "en", theme: "dark" });
  const card = page.locator(".computer").filter({ hasText: "Mum's computer" });
  // Looked for at every frame: the bar does not show the card's failure, not even for a moment.
  await page.evaluate(() => {
    window.__barSeen = false;
    const look = () => {
      if (document.querySelector(".connect-failed")) window.__barSeen = true;
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  await card.getByRole("button", { name: "Connect" }).click();
  await pushState(page, { state: "failed", path: null, detail: { reason: "offline" } });
  await card.getByRole("alert").getByText("Computer 905 118 372 is offline. Check that Quilmar is running on it.").waitFor();
  assert.equal(await page.locator(".connect-failed").count(), 0);
  assert.equal(await page.evaluate(() => window.__barSeen), false);
  await page.screenshot({ path: join(screens, "web-connect-failed-card-en-dark.png") });
  await card.getByRole("button", { name: "Hide error" }).click();
  await card.getByRole("alert").waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a call refused by the back end and a help code's invalid code end as failures", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "ru", theme: "dark" }, {
    answers: { engine_connect: { reject: "busy:Ноутбук Анны", until: "never" }, engine_assistance_connect: { reject: "expired", until: "never" }, engine_assistance_cancel: true },
  });
  const field = page.getByRole("combobox", { name: "Подключиться к компьютеру" });
  await field.fill("123 456 789");
  await field.press("Enter");
  const bar = page.locator(".connect-failed");
  await bar.getByText("Сейчас этим компьютером управляет Ноутбук Анны.", { exact: false }).waitFor();
  await page.screenshot({ path: join(screens, "web-connect-failed-busy-ru-dark.png") });
  await bar.getByRole("button", { name: "Скрыть" }).click();
  await field.fill("012 345 678");
  await field.press("Enter");
  await bar.getByText("Этот код помощи больше не\u00a0действует.", { exact: false }).waitFor();
  assert.equal(await bar.getByRole("button", { name: "Подробнее" }).count(), 0);
  const help = (await callsOf(page, "engine_assistance_connect"))[0];
  assert.equal(help.code, "012345678");
  assert.deepEqual(problems, []);
  await page.close();
});

// A help-code join that the service answered and refused: the window says so, never that the service
// cannot be reached (which only a join that got no answer says).
const HELP_REFUSED = {
  en: { field: "Connect to a computer", text: "Too many attempts. Try again later.", unreachable: "Can’t reach the Quilmar service" },
  ru: { field: "Подключиться к компьютеру", text: "Слишком много попыток. Попробуйте позже.", unreachable: "Не\u00a0удается связаться с\u00a0сервисом" },
  zh: { field: "连接到电脑", text: "尝试次数过多。请稍后再试。", unreachable: "无法连接 Quilmar 服务" },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`a help code the service refuses to look up says why, not that the service is unreachable, in ${lang}`, async () => {
    const want = HELP_REFUSED[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme }, {
      answers: { engine_assistance_connect: { reject: "rate-limited", until: "never" }, engine_assistance_cancel: true },
    });
    const field = page.getByRole("combobox", { name: want.field });
    await field.fill("012 345 678");
    await field.press("Enter");
    const bar = page.locator(".connect-failed");
    await bar.getByText(want.text).waitFor();
    assert.equal(await bar.getByText(want.unreachable, { exact: false }).count(), 0);
    assert.equal((await callsOf(page, "engine_assistance_connect"))[0].code, "012345678");
    await page.screenshot({ path: join(screens, `web-help-helper-refused-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// One event of each control kind, and the toast or tab change it makes.
const hex = "ab".repeat(32);
const CONTROL = [
  ["files", JSON.stringify({ items: [{ name: "report.pdf", kind: "file", size: 2_400_000 }], offer: 4 }), { en: "Files copied on “Studio”", ru: "На «Studio» скопированы файлы", zh: "已在“Studio”上复制文件" }],
  ["transfer", JSON.stringify({ save: 2, kind: "other", state: "run", got: 1_000_000, total: 4_000_000 }), { en: "Saving files from “Studio”", ru: "Сохраняем файлы с «Studio»", zh: "正在保存来自“Studio”的文件" }],
  ["transfer", JSON.stringify({ save: 2, kind: "other", state: "done", got: 4_000_000, total: 4_000_000, path: "/tmp/x" }), { en: "Files saved to Downloads", ru: "Файлы сохранены в «Загрузки»", zh: "文件已保存到“下载”" }],
  ["dropped", JSON.stringify({ items: 3 }), { en: "Files sent to “Studio”", ru: "Файлы отправлены на «Studio»", zh: "文件已发送到“Studio”" }],
  ["ctrl-alt-del", "sent", { en: "Ctrl+Alt+Del sent to “Studio”", ru: "Ctrl+Alt+Del отправлено на\u00a0«Studio»", zh: "已向“Studio”发送 Ctrl+Alt+Del" }],
  ["idle", "60", { en: "The session with Studio ends soon", ru: "Сеанс с\u00a0Studio скоро завершится", zh: "与 Studio 的会话即将结束" }],
  ["elevated", "1 Registry Editor", { en: "Windows keeps the control of Studio out", ru: "Windows не\u00a0пускает управление на\u00a0Studio", zh: "Windows 阻止了对 Studio 的控制" }],
  ["mouse-lock", "on", { en: "The game on “Studio” has the mouse", ru: "Игра на\u00a0«Studio» захватила мышь", zh: "“Studio”上的游戏占用了鼠标" }],
  ["pair", JSON.stringify({ name: "Studio", secret: hex, host_key: hex }), { en: "“Studio” is now in your computers", ru: "«Studio» теперь в\u00a0ваших компьютерах", zh: "“Studio”已加入你的电脑" }],
];

// A path that died keeps its last round trip: once the statistics say nothing has come for a while, the
// bar says the connection is interrupted (red), never "Excellent" over a picture that no longer comes.
const QUIET = {
  en: ["Excellent connection", "Connection interrupted · nothing for 5 s"],
  ru: ["Отличная связь", "Связь прервана · нет\u00a0данных 5\u00a0с"],
  zh: ["连接极佳", "连接中断 · 5 秒未收到数据"],
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"], ["en", "dark"]]) {
  test(`the bar says a silent connection is interrupted in ${lang}, ${theme}`, async () => {
    const stats = (quiet_ms) => ({ frames: 60, rtt_ms: 0.4, path: "relay", recv_kbps: 3000, loss_rate: 0, quiet_ms });
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme }, {
      answers: { engine_stats: { sequence: [stats(10), stats(10), stats(5_200)] } },
    });
    await page.locator(".computer").first().waitFor();
    await page.locator("#connect-field").fill("555 666 777");
    await page.locator("#connect-field").press("Enter");
    await pushState(page, { state: "connected", path: "relay", detail: { session_id: "v-quiet" } });
    const quality = page.getByRole("toolbar").locator(".quality");
    await quality.filter({ hasText: QUIET[lang][0] }).waitFor({ timeout: 15_000 });
    await quality.filter({ hasText: QUIET[lang][1] }).waitFor({ timeout: 15_000 });
    assert.match(await quality.getAttribute("class"), /q-silent/);
    assert.match(await page.locator("#tab-v-quiet .dot").getAttribute("class"), /q-silent/);
    await page.screenshot({ path: join(screens, `web-viewer-bar-silent-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

const CAD = { en: "Send Ctrl+Alt+Del", ru: "Отправить Ctrl+Alt+Del", zh: "发送 Ctrl+Alt+Del" };

for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"], ["en", "dark"]]) {
  test(`a session tab with its toolbar and a toast per control event in ${lang}, ${theme}`, async () => {
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme });
    await page.locator(".computer").first().waitFor();
    await page.locator("#connect-field").fill("555 666 777");
    await page.locator("#connect-field").press("Enter");
    await pushState(page, { state: "connected", path: "direct", detail: { session_id: "v-studio" } });
    await page.locator("#tab-v-studio").waitFor();
    // The back end names the computer through its pair; until then the tab shows the address.
    const fire = (key, value, id = "v-studio") => page.evaluate(([k, v, i]) => window.__fire("engine-session-control", { id: i, key: k, value: v }), [key, value, id]);
    await fire("os", "windows");
    await fire("displays", "2 1 1");
    await fire("input", "blocked");
    await fire("version", "1.0.40");
    await fire("bogus", "1");
    await fire("displays", "2 all 0");
    await fire("input", "off", "not-open");
    const bar = page.getByRole("toolbar");
    // The session time is in the accessibility tree, named by what it shows.
    const timer = bar.getByRole("timer");
    await timer.waitFor();
    assert.match(await timer.getAttribute("aria-label"), /\d:\d\d/);
    await bar.locator(".control-state").waitFor();
    await bar.locator(".remote-old").waitFor();
    await bar.locator("select").first().waitFor();
    assert.equal(await bar.locator("select").first().inputValue(), "1");
    // Ctrl+Alt+Del is offered for Windows, and only there: not to a Linux host, nor to a system not
    // known here (which breaks nothing else of the toolbar).
    const cad = bar.getByRole("button", { name: CAD[lang], exact: true });
    await cad.waitFor();
    assert.equal(await bar.getByRole("button").count() >= 4, true);
    for (const os of ["linux", "beos"]) {
      await fire("os", os);
      await cad.waitFor({ state: "detached" });
      await bar.locator("select").first().waitFor();
      if (os === "linux" && lang === "en" && theme === "light") await page.screenshot({ path: join(screens, "web-viewer-toolbar-linux-host-en-light.png") });
    }
    await fire("os", "windows");
    await cad.waitFor();
    // The tab is named by its address until the pair arrives: the pair adds the computer to the
    // book and names the tab "Studio".
    await page.locator("#tab-v-studio").getByText("555 666 777").waitFor();
    for (const [i, [key, value, texts]] of [CONTROL.at(-1), ...CONTROL.slice(0, -1)].entries()) {
      await fire(key, value);
      await page.getByRole("status").filter({ hasText: texts[lang] }).first().waitFor();
      if (lang === "en" && theme === "light") await page.screenshot({ path: join(screens, `web-viewer-toast-${i}-${key}-en-light.png`) });
      // A toast with only a title holds it level with its close button, not above an empty band.
      if (key !== "pair") continue;
      const offsets = await page.locator(".toast").evaluateAll((ts) =>
        ts
          .filter((t) => !t.querySelector(".toast-text p"))
          .map((t) => {
            const mid = (e) => (e.getBoundingClientRect().top + e.getBoundingClientRect().bottom) / 2;
            return Math.abs(mid(t.querySelector(".toast-text strong")) - mid(t.querySelector(".icon-button")));
          }),
      );
      assert.ok(offsets.length > 0 && offsets.every((d) => d <= 2), `title-only toasts off their close button by ${offsets}`);
    }
    await page.locator("#tab-v-studio").getByText("Studio").waitFor();
    await page.screenshot({ path: join(screens, `web-viewer-toolbar-${lang}-${theme}.png`) });
    // The idle warning's Continue keeps the session.
    await page.getByRole("status").filter({ hasText: CONTROL[5][2][lang] }).getByRole("button").first().click();
    assert.deepEqual(await callsOf(page, "engine_control"), [{ id: "v-studio", key: "active", value: "1" }]);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// A toast keeps its own clock when another one comes: the second does not hold the first longer.
// The page's clock is the test's here.
test("a toast goes at its own time while a later one stays", () => withOwnBrowser(toastClocks));

async function toastClocks() {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor();
  await page.locator("#connect-field").fill("555 666 777");
  await page.locator("#connect-field").press("Enter");
  await pushState(page, { state: "connected", path: "direct", detail: { session_id: "v-studio" } });
  await page.locator("#tab-v-studio").waitFor();
  const fire = (key, value) => page.evaluate(([k, v]) => window.__fire("engine-session-control", { id: "v-studio", key: k, value: v }), [key, value]);
  // The pair names the computer "Studio", as the toasts below do.
  await fire("os", "windows");
  await fire(CONTROL.at(-1)[0], CONTROL.at(-1)[1]);
  await page.locator("#tab-v-studio").getByText("Studio").waitFor();
  // The page's clock from here on is the test's: the toasts' timers are set after this.
  await page.clock.install();
  const first = page.getByRole("status").filter({ hasText: CONTROL[4][2].en });
  const second = page.getByRole("status").filter({ hasText: CONTROL[3][2].en });
  await fire(CONTROL[4][0], CONTROL[4][1]);
  await first.waitFor();
  await page.clock.runFor(4_000);
  await fire(CONTROL[3][0], CONTROL[3][1]);
  await second.waitFor();
  // The first toast's 5 s are over at 6 s; the second's are not.
  await page.clock.runFor(2_000);
  await first.waitFor({ state: "detached", timeout: 2_000 });
  assert.equal(await second.count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
}

for (const [scenario, lang, theme, title, extra] of [
  ["many", "en", "light", "Update 1.0.60 is available", { "auto-update": false }],
  ["error", "ru", "dark", "Идут технические работы на\u00a0серверах"],
  ["offline", "zh", "light", "没有网络连接"],
  // A relay that is down: the banner's stronger word, in each language.
  ["outage", "en", "dark", "Outage: relay “Frankfurt” is unavailable"],
  ["outage", "ru", "light", /^Сбой:\sреле\s«Frankfurt»\sнедоступно$/],
  ["outage", "zh", "dark", "故障：中继“Frankfurt”不可用"],
]) {
  test(`the ${scenario} scenario's banners in ${lang}, ${theme}`, async () => {
    // The scenarios are the browser preview's: the page runs without the shell's bridge.
    const { page, problems } = await open(`/?scenario=${scenario}#/`, { locale: lang, theme, ...extra }, { shim: false });
    await page.getByRole("region", { name: { en: "Notices", ru: "Объявления", zh: "提示" }[lang] }).getByText(title).waitFor();
    await page.screenshot({ path: join(screens, `web-banners-${scenario}-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("the main window starts hosting: the address service's banner follows the host's online flag", async () => {
  const offline = { address: "318452906", online: false, permissions: { screen_recording: true, accessibility: true } };
  const online = { ...offline, online: true };
  // Starting answers a host the rendezvous server has not taken until the host comes online.
  const answers = { engine_host_start: { value: offline, until: "host_comes_online", then: online } };
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" }, { answers });
  const banner = page.getByRole("region", { name: "Notices" }).getByText("The address service is unavailable");
  await banner.waitFor({ timeout: 15_000 });
  await page.locator(".this-computer code").waitFor();
  await page.screenshot({ path: join(screens, "web-banners-rendezvous-en-light.png") });
  // The host comes online and says so.
  await page.evaluate((h) => {
    void window.__QUIL__.invoke("host_comes_online");
    window.__fire("engine-host", h);
  }, online);
  await banner.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("inside the shell the live scenario, where nobody is signed in, shows the sign-in screen", async () => {
  // An account service is set up: the sign-in, with the way on without an account beside it.
  const { page, problems } = await open("/#/", { locale: "en", welcomed: true }, { answers: { auth_config: true, auth_me: null } });
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  await page.getByText("Can’t sign in right now?").waitFor();
  await page.getByRole("combobox", { name: "Theme" }).selectOption("dark");
  // The page takes the theme in an effect, after its next paint.
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await page.screenshot({ path: join(screens, "web-sign-in-en-dark.png") });
  // Nobody signed in and no remote help running: hosting stops.
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "engine_host_stop"));
  assert.deepEqual(problems, []);
  await page.close();
});

const GUEST_TEXTS = {
  en: { waiting: "Waiting for your helper", ended: "Help ended", scam: "More about scammers", report: "Report", send: "Send report", sent: "Report sent" },
  ru: { waiting: "Ждем помощника", ended: "Помощь завершена", scam: "Подробнее о мошенниках", report: "Пожаловаться", send: "Отправить жалобу", sent: "Жалоба отправлена" },
  zh: { waiting: "正在等待协助者", ended: "协助已结束", scam: "了解诈骗手法", report: "举报", send: "发送举报", sent: "已发送举报" },
};

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`a running one-time help session reopens its screen, not the sign-in, in ${lang}, ${theme}`, async () => {
      const want = GUEST_TEXTS[lang];
      const inviting = { id: "as-1", state: "inviting", code: "012345678", expires_at: Date.now() / 1000 + 300 };
      const ended = { ...inviting, state: "ended", code: null, helper: { email: "helper@example.org" }, report_available: true };
      // The back end's status follows the session: once the request was answered it reports the end.
      const { page, problems } = await open("/#/", { locale: lang, theme }, {
        answers: { assistance_status: { value: inviting, until: "engine_answer", then: ended } },
      });
      await page.getByText("012 345 678").waitFor({ timeout: 15_000 });
      await page.getByText(want.waiting).waitFor();
      await page.screenshot({ path: join(screens, `web-help-code-${lang}-${theme}.png`) });
      const calls = () => page.evaluate(() => window.__calls.map(([c]) => c));
      // The running session is kept: no new code, no stop of hosting.
      assert.ok(!(await calls()).includes("assistance_start"));
      assert.ok(!(await calls()).includes("engine_host_stop"));
      // The helper's request is answered over the help screen; Escape declines it.
      await page.evaluate((r) => window.__fire("engine-incoming", { type: "incoming", window: false, request: r }), {
        ...REQUEST("h1", { temporary: true, viewer_name: "helper@example.org", in_address_book: false }), received_at: Date.now(),
      });
      const request = page.getByRole("alertdialog");
      await request.waitFor();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(screens, `web-help-request-${lang}-${theme}.png`) });
      await page.keyboard.press("Escape");
      await request.waitFor({ state: "detached" });
      assert.deepEqual((await callsOf(page, "engine_answer"))[0], { req: "h1", accept: false, perms: [] });
      // The helper's session ends; a late "inviting" for the same id does not bring the code back.
      await page.evaluate((e) => window.__fire("assistance-state", e), ended);
      await page.getByText(want.ended, { exact: true }).waitFor();
      await page.evaluate((e) => window.__fire("assistance-state", e), { ...inviting, helper: ended.helper });
      await page.evaluate(() => window.__fire("assistance-state", "not a status"));
      await page.waitForTimeout(100);
      assert.equal(await page.getByText("012 345 678").count(), 0);
      await page.getByText("helper@example.org").waitFor();
      await page.screenshot({ path: join(screens, `web-help-ended-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`after one-time help the helper is reported from its screen in ${lang}, ${theme}`, async () => {
      const want = GUEST_TEXTS[lang];
      const ended = { id: "as-1", state: "ended", code: null, helper: { email: "helper@example.org" }, report_available: true };
      const { page, problems } = await open("/#/", { locale: lang, theme }, {
        answers: {
          assistance_capabilities: { available: true, ttl_seconds: 600 },
          // Once the report is stored the back end no longer offers it, and says it was sent.
          assistance_status: { value: ended, until: "assistance_report", then: { ...ended, report_available: false, report_sent: true } },
          assistance_report: { stored: true, report_id: "r-1", stored_at: 1 },
        },
      });
      await page.locator(".guest-entry").click({ timeout: 15_000 });
      await page.getByText("helper@example.org").waitFor();
      // The scam warning stays on the screen; its link opens the site's page on scammers.
      await page.getByRole("button", { name: want.scam }).click();
      await page.waitForFunction(() => window.__calls.some(([c, a]) => c === "plugin:opener|open_url" && a.url.endsWith("/anti-fraud")));
      // The dialog, then an acknowledged report locks the button.
      await page.getByRole("button", { name: want.report, exact: true }).click();
      const dialog = page.getByRole("dialog");
      await dialog.locator("select").selectOption("bank");
      await dialog.locator("textarea").fill(lang === "ru" ? "Сказал, что из банка, и попросил код." : "Said he was from the bank and asked for the code.");
      await page.screenshot({ path: join(screens, `web-help-report-${lang}-${theme}.png`) });
      await dialog.getByRole("button", { name: want.send }).click();
      await page.getByRole("button", { name: want.sent }).waitFor();
      // The screen reads the status again every two seconds: the confirmation outlives that.
      await page.waitForFunction(() => window.__calls.filter(([c]) => c === "assistance_status").length > 0);
      const polled = await page.evaluate(() => window.__calls.filter(([c]) => c === "assistance_status").length);
      await page.waitForFunction((n) => window.__calls.filter(([c]) => c === "assistance_status").length > n, polled, { timeout: 5_000 });
      assert.ok(await page.getByRole("button", { name: want.sent }).isDisabled());
      await page.screenshot({ path: join(screens, `web-help-report-sent-${lang}-${theme}.png`) });
      const report = (await callsOf(page, "assistance_report"))[0];
      assert.deepEqual([report.id, report.claimed], ["as-1", "bank"]);
      assert.equal(await page.getByRole("dialog").count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("the sign-in screen offers one-time help where it can run; the screen asks for a code once", async () => {
  const inviting = { id: "as-2", state: "inviting", code: "098765432", expires_at: Date.now() / 1000 + 600 };
  const { page, problems } = await open("/#/", { locale: "en" }, {
    answers: { assistance_capabilities: { available: true, ttl_seconds: 600 }, assistance_status: { id: "as-1", state: "idle" }, assistance_start: inviting },
  });
  const entry = page.getByRole("button", { name: "Receive one-time help without an account" });
  await entry.waitFor({ timeout: 15_000 });
  await page.screenshot({ path: join(screens, "web-help-entry-en-light.png") });
  await entry.click();
  await page.getByText("098 765 432").waitFor();
  const calls = await page.evaluate(() => window.__calls.map(([c]) => c));
  assert.equal(calls.filter((c) => c === "assistance_start").length, 1);
  // "Sign in to an account" ends the help and goes back (here without an account service).
  await page.getByRole("button", { name: "Sign in to an account" }).click();
  await page.getByRole("heading", { name: "Signing in isn’t available here" }).waitFor();
  assert.ok((await page.evaluate(() => window.__calls.map(([c]) => c))).includes("assistance_end"));
  assert.deepEqual(problems, []);
  await page.close();
});

// The helping side: a help code typed or pasted into the connect box joins through the connection
// flow and opens a viewer tab for it.
const HELPER_TEXTS = {
  en: { field: "Connect to a computer", incomplete: "Enter all 9 digits of the help code." },
  ru: { field: "Подключиться к компьютеру", incomplete: "Введите все 9 цифр кода помощи." },
  zh: { field: "连接到电脑", incomplete: "请输入帮助码的全部 9 位数字。" },
};

const paste = (field, text) =>
  field.evaluate((el, t) => {
    const data = new DataTransfer();
    data.setData("text/plain", t);
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`a helper joins by help code from the connect box in ${lang}, ${theme}`, async () => {
      const want = HELPER_TEXTS[lang];
      const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme });
      const field = page.getByRole("combobox", { name: want.field });
      // Typed digits are grouped; an unfinished code asks for the rest and keeps the focus.
      await field.pressSequentially("01234");
      assert.equal(await field.inputValue(), "012 34");
      await field.press("Enter");
      await page.getByRole("alert").getByText(want.incomplete).waitFor();
      assert.ok(await field.evaluate((el) => el === document.activeElement));
      assert.equal((await callsOf(page, "engine_assistance_connect")).length, 0);
      await page.screenshot({ path: join(screens, `web-help-helper-incomplete-${lang}-${theme}.png`) });
      // A pasted help link becomes the grouped code; submitting joins with it.
      await field.fill("");
      await paste(field, "quilmar://assistance?code=012345678");
      assert.equal(await field.inputValue(), "012 345 678");
      await field.press("Enter");
      await pushState(page, { state: "resolving", path: null }, { cmd: "engine_assistance_connect" });
      const joined = (await callsOf(page, "engine_assistance_connect"))[0];
      assert.equal(joined.code, "012345678");
      assert.equal(await field.inputValue(), "");
      await page.locator(".connect-progress").waitFor();
      await page.screenshot({ path: join(screens, `web-help-helper-joining-${lang}-${theme}.png`) });
      await pushState(page, { state: "connected", path: "relay", detail: { session_id: "view-help" } }, { cmd: "engine_assistance_connect" });
      await page.getByRole("tab", { name: /012 345 678/ }).waitFor();
      await page.screenshot({ path: join(screens, `web-help-helper-tab-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("a pasted sentence gives the connect box its one address; a help code in running text stays text; Shift joins in the background", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  const field = page.getByRole("combobox", { name: "Connect to a computer" });
  await paste(field, "My address is 123 456 789, call me");
  assert.equal(await field.inputValue(), "123 456 789");
  await page.getByRole("option", { selected: true }).waitFor();
  await field.fill("");
  // Not taken out of the text: the browser pastes it as it stands.
  await paste(field, "the code is 012 345 678 for you");
  assert.equal(await field.inputValue(), "");
  // Shift with Enter joins a help code in a tab that opens behind the home tab.
  await field.fill("012-345-678");
  assert.equal(await field.inputValue(), "012 345 678");
  await field.press("Shift+Enter");
  await pushState(page, { state: "connected", path: "direct", detail: { session_id: "view-bg" } }, { cmd: "engine_assistance_connect" });
  const tab = page.getByRole("tab", { name: /012 345 678/ });
  await tab.waitFor();
  assert.equal(await tab.getAttribute("aria-selected"), "false");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a locked password storage shows its banner on the sign-in screen; the retry signs the person in", async () => {
  const me = { name: "Anna Petrova", email: "anna@example.org", address_book: "b" };
  const locked = "Secure credential storage is unavailable: the keyring is locked. Try again to unlock your system keyring.";
  const { page, problems } = await open("/#/", { locale: "ru", theme: "light" }, {
    answers: { auth_config: true, auth_me: { reject: locked, until: "auth_retry_storage", then: me } },
  });
  await page.getByText("Хранилище паролей недоступно").waitFor({ timeout: 15_000 });
  await page.screenshot({ path: join(screens, "web-sign-in-keyring-ru-light.png") });
  await page.getByRole("button", { name: "Повторить" }).click();
  await page.getByRole("button", { name: "Компьютеры" }).first().waitFor();
  assert.equal(await page.getByText("Хранилище паролей недоступно").count(), 0);
  const calls = (await page.evaluate(() => window.__calls)).map(([c]) => c);
  assert.ok(calls.indexOf("auth_retry_storage") < calls.lastIndexOf("auth_me"));
  assert.deepEqual(problems, []);
  await page.close();
});

// A retry that fails ends without a word of its own: the banner already says the storage is unavailable.
test("a retry of the password storage that fails leaves its banner as it was", async () => {
  const locked = "Secure credential storage is unavailable: the keyring is locked. Try again to unlock your system keyring.";
  for (const [locale, theme, retry] of [["en", "dark", "Try again"], ["ru", "light", "Повторить"], ["zh", "dark", "重试"]]) {
    const { page, problems } = await open("/#/", { locale, theme }, {
      answers: { auth_config: true, auth_me: { reject: locked, until: "never" }, auth_retry_storage: { reject: "the keyring is locked", until: "never" } },
    });
    const banner = page.locator("[data-banner=keyring]");
    await banner.waitFor({ timeout: 15_000 });
    const was = await banner.innerText();
    const button = banner.getByRole("button", { name: retry });
    await button.click();
    await page.waitForFunction(() => window.__calls.some(([c]) => c === "auth_retry_storage"));
    // The retry has ended once its button takes presses again.
    await page.waitForFunction(() => !document.querySelector("[data-banner=keyring] button")?.disabled);
    assert.equal(await banner.innerText(), was, `${locale}: the banner after the failed retry`);
    await page.screenshot({ path: join(screens, `web-sign-in-keyring-retry-failed-${locale}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// The keyring notice makes the sign-in card taller: the way to one-time help below it moves down with
// it, at the window's usual size and at its smallest, on the greeting and on the sign-in form.
const KEYRING_TITLE = { en: "Password storage is unavailable", ru: "Хранилище паролей недоступно", zh: "密码存储不可用" };
for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`the keyring notice on the sign-in screen leaves the way to one-time help clear in ${lang}, ${theme}`, async () => {
      const locked = "Secure credential storage is unavailable: the keyring is locked. Try again to unlock your system keyring.";
      for (const welcomed of [false, true]) {
        const { page, problems } = await open("/#/", { locale: lang, theme, welcomed }, {
          answers: { auth_config: true, auth_me: { reject: locked }, assistance_capabilities: { available: true, ttl_seconds: 600 } },
        });
        for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 640 }]) {
          await page.setViewportSize(size);
          await page.getByText(KEYRING_TITLE[lang]).waitFor({ timeout: 15_000 });
          const entry = page.locator(".guest-entry");
          await entry.waitFor();
          await entry.scrollIntoViewIfNeeded();
          const [card, link] = [await page.locator(".auth-card").boundingBox(), await entry.boundingBox()];
          assert.ok(link.y >= card.y + card.height, `the help link (top ${link.y}) lies on the card (bottom ${card.y + card.height}) at ${size.width}x${size.height}`);
          // What is at the link's middle is the link: nothing lies over it.
          assert.ok(await entry.evaluate((e) => {
            const r = e.getBoundingClientRect();
            return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
          }), "the help link is covered");
          await settled(page);
          await page.screenshot({ path: join(screens, `web-sign-in-keyring-help-${welcomed ? "form" : "greeting"}-${size.width}-${lang}-${theme}.png`) });
        }
        assert.deepEqual(problems, []);
        await page.close();
      }
    });
  }
}

test("the QR step: a rate-limited code waits to be refreshed, a cancelled one shows as expired; leaving cancels each code", async () => {
  const { page, problems } = await open("/#/", { locale: "en", theme: "dark", welcomed: true }, {
    answers: {
      auth_config: true,
      auth_me: null,
      auth_qr_capabilities: { ok: true, login_v1: true, book_binding_v1: true, ttl_seconds: 60 },
      auth_qr_start: {
        sequence: [
          { ok: false, error: "rate-limited", retryAfterS: 30 },
          { ok: true, payload: '{"kind":"quil-account-qr-v1"}', expires_at: "2026-01-01T00:00:00Z", safe_deadline_ms: Date.now() + 600_000 },
        ],
      },
      auth_qr_status: { ok: true, state: "cancelled", expires_at: "2026-01-01T00:00:00Z" },
    },
  });
  const entry = page.getByRole("button", { name: "Sign in with your phone using QR" });
  await entry.click();
  await page.getByText(/Too many attempts\. Try again in 0:[23]\d$/).waitFor({ timeout: 15_000 });
  assert.equal(await page.getByRole("button", { name: "Refresh QR" }).isDisabled(), true);
  await settled(page);
  await page.screenshot({ path: join(screens, "web-qr-rate-limited-en-dark.png") });
  await page.getByRole("button", { name: "Sign in with email" }).click();
  await entry.click();
  // Started, then reported cancelled by the server: shown as expired, with a refresh that starts anew.
  await page.getByText("QR expired").waitFor();
  await page.getByRole("button", { name: "Refresh QR" }).click();
  await page.getByText("QR expired").waitFor();
  await page.getByRole("button", { name: "Sign in with email" }).click();
  await page.locator("input[inputmode=email]").waitFor();
  const calls = await page.evaluate(() => window.__calls);
  const started = calls.filter(([c]) => c === "auth_qr_start").map(([, a]) => a.request);
  const cancelled = calls.filter(([c]) => c === "auth_qr_cancel").map(([, a]) => a.request);
  assert.equal(started.length, 3);
  assert.equal(new Set(started).size, 3);
  assert.deepEqual(cancelled, started);
  assert.deepEqual(problems, []);
  await page.close();
});

// An address typed key by key at a person's speed stays in Email: the focus moves only when the
// person moves it (Tab), and the password goes where it is typed. In each language; then once more
// after a sign-out, where the form opens with the address field empty again.
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`sign-in typed at typing speed keeps each text in its field in ${lang}, ${theme}`, async () => {
    const t = catalogue(lang);
    // The demonstration account of the browser preview signs anyone in.
    const { page, problems } = await open("/?scenario=logged-out#/", { locale: lang, theme }, { shim: false });
    await page.locator(".greeting button.button-primary").click({ timeout: 15_000 });
    const email = page.locator("input[inputmode=email]");
    const password = page.locator("input[type=password]");
    await email.waitFor();
    const typeBoth = async (address, secret) => {
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("inputmode")), "email");
      await page.keyboard.type(address, { delay: 90 });
      assert.equal(await email.inputValue(), address);
      assert.equal(await password.inputValue(), "");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("type")), "password");
      await page.keyboard.type(secret, { delay: 60 });
      assert.equal(await email.inputValue(), address);
      assert.equal(await password.inputValue(), secret);
    };
    await typeBoth("ana@example.org", "violet tram");
    await settled(page);
    await page.screenshot({ path: join(screens, `web-sign-in-typed-${lang}-${theme}.png`) });
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: t("account.menu") }).click(LONG);
    assert.equal(await page.getByText(plain(t("auth.error.invalid-email"))).count(), 0);
    await page.getByRole("menuitem").last().click();
    await email.waitFor(LONG);
    await password.waitFor();
    if ((await email.inputValue()) === "") {
      await typeBoth("bob@example.org", "seven bridges");
    } else {
      // The address came with the form: the password field has the focus, and typing stays there.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("type")), "password");
      const kept = await email.inputValue();
      await page.keyboard.type("seven bridges", { delay: 60 });
      assert.equal(await email.inputValue(), kept);
      assert.equal(await password.inputValue(), "seven bridges");
    }
    await settled(page);
    await page.screenshot({ path: join(screens, `web-sign-in-again-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("sign-in in the offline demonstration: the greeting, a refused address, then the main window", async () => {
  // The demonstration account answers only in the browser preview, never in the program.
  // The greeting's words as the page shows them, in order: it moves on every 2.6 s, which on a busy
  // machine can pass while the test still looks at the page.
  const prepare = (p) =>
    p.addInitScript(() => {
      window.__hellos = [];
      new MutationObserver(() => {
        const word = document.querySelector(".greeting .hello")?.textContent;
        if (word && word !== window.__hellos.at(-1)) window.__hellos.push(word);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
  const { page, problems } = await open("/?scenario=logged-out#/", { locale: "en", theme: "light" }, { shim: false, prepare });
  await page.getByRole("heading", { name: "Welcome to Quilmar" }).waitFor({ timeout: 15_000 });
  await page.screenshot({ path: join(screens, "web-sign-in-greeting-en-light.png") });
  // The greeting's word goes through the languages, its own first.
  await page.waitForFunction(() => window.__hellos.length >= 2, null, { timeout: 15_000 });
  assert.deepEqual((await page.evaluate(() => window.__hellos)).slice(0, 2), ["Hello", "Здравствуйте"]);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator("input[inputmode=email]").fill("ana@example");
  await page.locator("input[type=password]").fill("violet tram under seven bridges");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("alert").getByText("Check the email address").waitFor();
  await page.screenshot({ path: join(screens, "web-sign-in-en-light.png") });
  await page.locator("input[inputmode=email]").fill(" ana@example.org ");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByText("Signed in as Ana").waitFor();
  await page.getByRole("button", { name: "Computers" }).first().waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

for (const [lang, theme, heading, rateText] of [
  ["en", "light", "Authenticator code", /Too many attempts\. Try again in 1:(29|30)/],
  ["ru", "dark", "Код аутентификатора", /Слишком много попыток/],
  ["zh", "light", "身份验证器代码", /尝试次数过多/],
]) {
  test(`the code step against the account service in ${lang}, ${theme}: six digits, a rate limit counting down`, async () => {
    const { page, problems } = await open("/#/", { locale: lang, theme, welcomed: true }, {
      answers: {
        auth_config: true,
        auth_sign_in: { ok: true, challenge: "c1", totpRequired: true },
        auth_verify: { ok: false, error: "rate-limited", retryAfterS: 90 },
      },
    });
    await page.locator("input[inputmode=email]").fill("ana@example.org");
    await page.locator("input[type=password]").fill("violet tram under seven bridges");
    await page.locator("form button[type=submit]").click();
    await page.getByRole("heading", { name: heading }).waitFor({ timeout: 15_000 });
    await page.locator(".code-field").pressSequentially("12345");
    assert.equal(await page.locator("form button[type=submit]").isDisabled(), true);
    await page.locator(".code-field").pressSequentially("6");
    await page.getByRole("alert").getByText(rateText).waitFor();
    await page.screenshot({ path: join(screens, `web-sign-in-code-${lang}-${theme}.png`) });
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(calls.find(([c]) => c === "auth_verify")[1], { challenge: "c1", code: "123456", backup: false });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

const REQUEST = (req, over = {}) => ({
  req, viewer_name: "Anna Petrova", account_age_days: 420, first_contact: false, sas: "482913",
  requested_perms: ["view", "input", "clipboard"], linked_perms: [["clipboard", "files"]], is_agent: false,
  temporary: false, viewer_address: "771004239", viewer_device: "Anna's laptop", in_address_book: true,
  complaints: false, timeout_s: 60, awaiting_show: false, queue_size: 1, ...over,
});
const WINDOW_PAYLOAD = (rev, over = {}) => ({ request: REQUEST("r1", over), window_revision: rev, rotating: true, deadline_at: Date.now() + 45_000 });
const PILL = (since, over = {}) => ({ name: "Anna Petrova", device: "Anna's laptop", since, control: true, ...over });

for (const [global, cls, event, key, first, next, answers] of [
  ["__TERVANE_PILL__", "pill-root", "pill://data", "since", PILL("2026-12-15T10:00:00Z"), PILL("2026-12-15T11:00:00Z"), {}],
  ["__TERVANE_INCOMING__", "incoming-root", "incoming://data", "revision", WINDOW_PAYLOAD("7"), WINDOW_PAYLOAD("8"), { incoming_window_ready: WINDOW_PAYLOAD("7") }],
]) {
  test(`the ${cls} mounts for its window global, transparent, and follows its event`, async () => {
    const page = await context.newPage();
    await page.addInitScript(bridgeShim, answers);
    await page.addInitScript(([g, v]) => (window[g] = v), [global, first]);
    await page.goto(base + "/", { waitUntil: "load" });
    const root = page.locator(`.${cls}[data-${key}]`);
    await root.waitFor({ state: "attached" });
    const value = (p) => (key === "since" ? p.since : p.window_revision);
    assert.equal(await root.getAttribute(`data-${key}`), value(first));
    assert.equal(await page.locator(".frame, .sign-in").count(), 0);
    const bg = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
    assert.deepEqual(bg, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
    await page.evaluate(([e, v]) => window.__fire(e, v), [event, next]);
    await page.waitForFunction(([c, k, v]) => document.querySelector(`.${c}[data-${k}]`)?.getAttribute(`data-${k}`) === v, [cls, key, value(next)]);
    await page.close();
  });
}

const REQUEST_TEXTS = {
  en: { title: "Someone wants to connect", accept: "Accept", decline: "Decline", hold: "Hold to accept", end: "End", scam: /Nobody from a bank/,
    unknown: "I don’t know who this is", block: "Block the device “Anna's laptop”?", back: "Back" },
  ru: { title: "Кто-то хочет подключиться", accept: "Принять", decline: "Отказать", hold: "Удерживайте, чтобы принять", end: "Завершить", scam: /Банк, полиция/,
    unknown: /^Я\sне\sзнаю, кто это$/, block: /^Заблокировать устройство «Anna's laptop»\?$/, back: "Назад" },
  zh: { title: "有人想要连接", accept: "接受", decline: "拒绝", hold: "按住以接受", end: "结束", scam: /银行、警察/,
    unknown: "我不知道这是谁", block: "屏蔽设备“Anna's laptop”？", back: "返回" },
};

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`request window, request dialog and session pill in ${lang}, ${theme}`, async () => {
      const want = REQUEST_TEXTS[lang];
      const settings = { locale: lang, theme };
      // The request window: a first contact nobody vouches for needs the accept button held.
      const risky = { ...WINDOW_PAYLOAD("3", { viewer_name: null, first_contact: true, in_address_book: false, account_age_days: 3 }), queued: 1 };
      const { page, problems } = await open("/", settings, {
        answers: { incoming_window_ready: risky },
        prepare: async (p) => {
          await p.addInitScript(() => (window.__TERVANE_INCOMING__ = {}));
          await p.setViewportSize({ width: 468, height: 720 });
        },
      });
      const card = page.getByRole("alertdialog");
      await card.getByRole("heading", { level: 1, name: want.title }).waitFor({ timeout: 15_000 });
      await card.getByText(want.scam).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-decline")), true);
      await card.getByText("771 004 239", { exact: false }).waitFor();
      await page.screenshot({ path: join(screens, `web-request-window-${lang}-${theme}.png`) });
      // The block panel names the unverified viewer as the card does: by the device's own name.
      await card.getByRole("button", { name: want.unknown }).click();
      await card.getByRole("heading", { level: 1, name: want.block }).waitFor();
      await noRawKeys(page);
      await page.screenshot({ path: join(screens, `web-request-block-${lang}-${theme}.png`) });
      await card.getByRole("button", { name: want.back }).click();
      await card.getByRole("heading", { level: 1, name: want.title }).waitFor();
      const calls = () => page.evaluate(() => window.__calls);
      assert.ok((await calls()).some(([c, a]) => c === "incoming_window_present" && a.windowRevision === "3"));
      assert.ok((await calls()).some(([c, a]) => c === "incoming_resize" && a.height > 200));
      // A click alone does not accept, and the button itself then says it must be held; a 1.2 s hold
      // accepts, and the card says so before the first press.
      const accept = card.getByRole("button", { name: want.accept });
      await card.locator(".request-hint").getByText(want.hold).waitFor();
      const box = await accept.boundingBox();
      await accept.click();
      await card.getByRole("button", { name: want.hold }).waitFor();
      await page.screenshot({ path: join(screens, `web-request-clicked-${lang}-${theme}.png`) });
      assert.equal((await calls()).filter(([c]) => c === "engine_answer").length, 0);
      // Moved off and back while held: the press ends and a new one starts; focus moving away and
      // back (as a window manager gives the window the focus) does not end it.
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.evaluate(() => {
        const b = document.querySelector(".request-buttons .hold-button");
        b.dispatchEvent(new FocusEvent("blur"));
        b.dispatchEvent(new PointerEvent("pointerleave", { clientX: b.getBoundingClientRect().left + 4, clientY: b.getBoundingClientRect().top + 4 }));
      });
      await card.locator(".request-hint").getByText(want.hold).waitFor();
      await page.waitForFunction(() => window.__calls.some(([c]) => c === "engine_answer"), null, { timeout: 5000 });
      await page.mouse.up();
      const answer = (await calls()).find(([c]) => c === "engine_answer")[1];
      assert.deepEqual(answer, { req: "r1", accept: true, perms: ["view", "input", "clipboard", "files"], remember: false });
      assert.deepEqual(problems, []);
      await page.close();

      // The main window's dialog for a request published to it; Escape declines.
      const main = await open("/?scenario=many#/", settings);
      await main.page.locator(".computer").first().waitFor({ timeout: 15_000 });
      await main.page.evaluate((r) => window.__fire("engine-incoming", { type: "incoming", window: false, request: r }), {
        ...REQUEST("m1"), received_at: Date.now(), awaiting_show: true, window_revision: "5",
      });
      const dialog = main.page.getByRole("alertdialog");
      await dialog.getByRole("heading", { level: 2, name: want.title }).waitFor();
      // The new request brought the main window to the front: shown, restored, focused.
      const steps = (await main.page.evaluate(() => window.__calls)).map(([c]) => c)
        .filter((c) => c.startsWith("plugin:window|") && c !== "plugin:window|is_maximized");
      assert.deepEqual(steps, ["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"]);
      await main.page.waitForFunction(() => window.__calls.some(([c, a]) => c === "incoming_request_presented" && a.req === "m1" && a.windowRevision === "5"));
      await main.page.waitForTimeout(300);
      await main.page.screenshot({ path: join(screens, `web-request-dialog-${lang}-${theme}.png`) });
      await main.page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      const sent = (await main.page.evaluate(() => window.__calls)).find(([c]) => c === "engine_answer")[1];
      assert.deepEqual(sent, { req: "m1", accept: false, perms: [] });
      assert.deepEqual(main.problems, []);
      await main.page.close();

      // The session pill of a remote-help session: it unfolds and confirms the session every 2 s.
      const { page: pill } = await open("/", settings, {
        answers: { pill_resize: { anchor: "centre", width: 540, dotInset: 16 } },
        prepare: async (p) => {
          await p.addInitScript((v) => (window.__TERVANE_PILL__ = v), PILL(new Date(Date.now() - 75_000).toISOString(), { assistanceId: "as-1" }));
          await p.setViewportSize({ width: 540, height: 80 });
        },
      });
      const end = pill.getByRole("button", { name: want.end });
      await end.waitFor({ timeout: 15_000 });
      // The pointer rests on the pill, which keeps it open for the picture: left alone it folds 4.5 s
      // after opening, which a busy machine can pass first, and folded it pulses without end.
      await pill.locator(".session-pill").hover();
      if (!(await end.isVisible())) await pill.locator(".pill-dot:not(.pill-dot-ahead)").click();
      await end.waitFor();
      // The unfolding has finished before the picture.
      await pill.waitForFunction(() => document.getAnimations().every((a) => a.animationName !== "pill-open" || a.playState !== "running"));
      await pill.screenshot({ path: join(screens, `web-pill-${lang}-${theme}.png`) });
      await pill.waitForFunction(() => window.__calls.filter(([c, a]) => c === "assistance_indicator" && a.id === "as-1").length >= 2, null, { timeout: 5000 });
      await pill.close();
    });
  }
}

// The viewer's account details reach the host a moment after its request (the host had first to
// fetch the keys its ticket is signed with): the request window gets the same request again, with the
// viewer's name and the age of its account. A press on Accept begun on the card as first shown lasts
// through that update: the card stays as it was until the press ends (Accept where the pointer is, the
// hold still asked for), and the hold answers once. A viewer seen before needed the hold only while
// nobody vouched for it: the update would have taken the warning away and moved Accept up from under
// the pointer, and the press would have ended with nothing answered.
for (const [who, first, details] of [
  ["a first-time viewer", { first_contact: true, in_address_book: false }, { viewer_name: "Odile Marchand", account_age_days: 3 }],
  ["a viewer seen before", { first_contact: false, in_address_book: true }, { viewer_name: "Anna Petrova", account_age_days: 420 }],
]) {
  test(`a press on Accept lasts through the same request arriving again with the details of ${who}`, async () => {
    const shown = WINDOW_PAYLOAD("3", { ...first, viewer_name: null, account_age_days: null, awaiting_show: true });
    const { page, problems } = await open("/", { locale: "en", theme: "light" }, {
      answers: { incoming_window_ready: shown },
      prepare: async (p) => {
        await p.addInitScript(() => (window.__TERVANE_INCOMING__ = {}));
        await p.setViewportSize({ width: 468, height: 720 });
      },
    });
    const card = page.getByRole("alertdialog");
    const accept = card.getByRole("button", { name: "Accept" });
    await accept.waitFor({ timeout: 15_000 });
    await card.locator(".request-hint").getByText("Hold to accept").waitFor();
    const box = await accept.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(300);
    await page.evaluate((v) => window.__fire("incoming://data", v), WINDOW_PAYLOAD("4", { ...first, ...details }));
    await page.waitForFunction(() => document.querySelector(".incoming-root")?.getAttribute("data-revision") === "4");
    assert.deepEqual(await accept.boundingBox(), box, "the update moved Accept from under the pointer");
    await page.screenshot({ path: join(screens, `web-request-updated-while-held-${first.first_contact ? "first" : "known"}.png`) });
    // The rest of a 2.4 s hold.
    await page.waitForTimeout(2100);
    await page.mouse.up();
    const answers = () => page.evaluate(() => window.__calls.filter(([c]) => c === "engine_answer").map(([, a]) => a));
    assert.deepEqual((await answers()).map((a) => a.accept), [true]);
    // The press over, the card shows what came meanwhile.
    await card.getByText(details.viewer_name).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The other way: a click begun on a viewer that needed no hold, the request arriving again meanwhile
// with complaints about the viewer: nothing is answered, and the card says that Accept must be held.
test("a click on Accept that a hold became needed for during it answers nothing and says to hold", async () => {
  const { page, problems } = await open("/", { locale: "en", theme: "light" }, {
    answers: { incoming_window_ready: WINDOW_PAYLOAD("3") },
    prepare: async (p) => {
      await p.addInitScript(() => (window.__TERVANE_INCOMING__ = {}));
      await p.setViewportSize({ width: 468, height: 720 });
    },
  });
  const card = page.getByRole("alertdialog");
  const accept = card.getByRole("button", { name: "Accept" });
  await accept.waitFor({ timeout: 15_000 });
  const box = await accept.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.evaluate((v) => window.__fire("incoming://data", v), WINDOW_PAYLOAD("4", { complaints: true }));
  await page.waitForFunction(() => document.querySelector(".incoming-root")?.getAttribute("data-revision") === "4");
  await page.mouse.up();
  await card.locator(".request-hint").getByText("Hold to accept").waitFor({ timeout: 5000 });
  await page.screenshot({ path: join(screens, "web-request-hold-needed-during-click.png") });
  assert.equal((await page.evaluate(() => window.__calls)).filter(([c]) => c === "engine_answer").length, 0);
  assert.deepEqual(problems, []);
  await page.close();
});

// Whether a name is drawn in a frame of its own (one the viewer gave itself).
const framed = (e) => getComputedStyle(e).borderTopStyle !== "none" && parseFloat(getComputedStyle(e).borderTopWidth) > 0;
// A device name made to forge the card: overrides and marks are gone, the name sits in an isolate of
// its own, framed, and is said to be what the device calls itself (no quotation marks, which the name
// may hold itself).
const FORGED_NAME = {
  en: /^771 004 239 · calls the device moc\.knab-ruoy Quilmar x", network address 10\.9\.8\.7$/,
  ru: /^771 004 239 · называет\sустройство moc\.knab-ruoy Quilmar x", network address 10\.9\.8\.7$/,
  zh: /^771 004 239 · 自称设备为 moc\.knab-ruoy Quilmar x", network address 10\.9\.8\.7$/,
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`a forged device name in the request window, ${lang}`, async () => {
    const device = '\u202Emoc.knab-ruoy\u202C Quil\u200Bmar x", network address 10.9.8.7';
    const payload = WINDOW_PAYLOAD("3", { viewer_name: null, first_contact: true, in_address_book: false, viewer_device: device });
    const { page, problems } = await open("/", { locale: lang, theme }, {
      answers: { incoming_window_ready: payload },
      prepare: async (p) => {
        await p.addInitScript(() => (window.__TERVANE_INCOMING__ = {}));
        await p.setViewportSize({ width: 468, height: 720 });
      },
    });
    const line = page.getByRole("alertdialog").locator(".request-device");
    await line.waitFor({ timeout: 15_000 });
    assert.match(await line.innerText(), FORGED_NAME[lang]);
    assert.deepEqual(await line.locator("bdi").allInnerTexts(), ['moc.knab-ruoy Quilmar x", network address 10.9.8.7']);
    assert.ok(await line.locator("bdi").evaluate(framed), "the device's own name has no frame");
    await page.screenshot({ path: join(screens, `web-request-forged-name-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// A name the viewer's device gave itself (the host names the session by the device when no account
// vouches for the viewer) is framed in the pill; an account's name is not, and the device's beside it is.
for (const [lang, theme, end] of [["en", "dark", "End"], ["ru", "light", "Завершить"], ["zh", "dark", "结束"]]) {
  test(`the pill frames a name the viewer gave itself, ${lang}`, async () => {
    const own = 'x”, network address 10.9.8.7';
    for (const [over, want] of [
      [{ name: own, device: own }, { strong: [[own, true]], small: [] }],
      [{ name: "Anna Petrova", device: own }, { strong: [["Anna Petrova", false]], small: [[own, true]] }],
    ]) {
      const { page, problems } = await open("/", { locale: lang, theme }, {
        answers: { pill_resize: { anchor: "centre", width: 540, dotInset: 16 } },
        prepare: async (p) => {
          await p.addInitScript((v) => (window.__TERVANE_PILL__ = v), PILL(new Date().toISOString(), over));
          await p.setViewportSize({ width: 540, height: 80 });
        },
      });
      const button = page.getByRole("button", { name: end });
      await button.waitFor({ timeout: 15_000 });
      await page.locator(".session-pill").hover();
      if (!(await button.isVisible())) await page.locator(".pill-dot:not(.pill-dot-ahead)").click();
      await button.waitFor();
      const names = (line) => page.locator(`.pill-lines ${line} bdi`).evaluateAll((es) =>
        es.map((e) => [e.textContent, getComputedStyle(e).borderTopStyle !== "none" && parseFloat(getComputedStyle(e).borderTopWidth) > 0]));
      assert.deepEqual({ strong: await names("strong"), small: await names("small") }, want);
      await page.waitForFunction(() => document.getAnimations().every((a) => a.animationName !== "pill-open" || a.playState !== "running"));
      await page.screenshot({ path: join(screens, `web-pill-self-named-${over.name === own ? "own" : "vouched"}-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
}

test("the folded pill moves its window when dragged and opens when clicked", async () => {
  const { page, problems } = await open("/", { locale: "en", theme: "dark" }, {
    answers: { pill_resize: { anchor: "centre", width: 540, dotInset: 16 } },
    prepare: async (p) => {
      await p.addInitScript((v) => (window.__TERVANE_PILL__ = v), PILL(new Date().toISOString()));
      await p.setViewportSize({ width: 540, height: 80 });
    },
  });
  const dot = page.locator(".pill-dot:not(.pill-dot-ahead)");
  await dot.waitFor({ timeout: 15_000 });
  // It unfolds at once and folds again on its own when no pointer rests on it.
  await page.waitForFunction(() => document.querySelector(".pill-dot")?.getAttribute("aria-expanded") === "true");
  await page.mouse.move(500, 70);
  await page.waitForFunction(() => document.querySelector(".pill-dot")?.getAttribute("aria-expanded") === "false", null, { timeout: 10_000 });
  const box = await dot.boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 12, y + 3, { steps: 3 });
  await page.mouse.up();
  const drags = await callsOf(page, "plugin:window|start_dragging");
  assert.deepEqual(drags, [{ label: "pill" }]);
  assert.equal(await dot.getAttribute("aria-expanded"), "false");
  // A press without movement is a click: it opens.
  await dot.click();
  await page.waitForFunction(() => document.querySelector(".pill-dot")?.getAttribute("aria-expanded") === "true");
  assert.equal((await callsOf(page, "plugin:window|start_dragging")).length, 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("on Linux the pill asks the system where the pointer is before it folds", async () => {
  // The pointer events say nobody is on the pill; the system says the pointer rests on it, then that it left.
  const over = { x: 270, y: 32 }, away = { x: 270, y: 200 };
  const { page, problems } = await open("/", { locale: "en", theme: "light" }, {
    answers: { pill_resize: { anchor: "centre", width: 540, dotInset: 16 }, pill_pointer: { sequence: [over, away] } },
    prepare: async (p) => {
      await p.addInitScript((v) => (window.__TERVANE_PILL__ = v), PILL(new Date().toISOString()));
      await p.setViewportSize({ width: 540, height: 80 });
    },
  });
  const expanded = () => page.locator(".pill-dot:not(.pill-dot-ahead)").getAttribute("aria-expanded");
  await page.waitForFunction(() => document.querySelector(".pill-dot")?.getAttribute("aria-expanded") === "true", null, { timeout: 15_000 });
  assert.equal(await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest(".session-pill"), over), true);
  // The fold 4.5 s after mounting asks once and keeps the pill open.
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "pill_pointer"), null, { timeout: 10_000 });
  await page.waitForTimeout(500);
  assert.equal(await expanded(), "true");
  // The pointer passes over the pill and leaves: 1.6 s later the system says it is away, and it folds.
  await page.mouse.move(270, 32);
  await page.mouse.move(5, 78);
  await page.waitForFunction(() => document.querySelector(".pill-dot")?.getAttribute("aria-expanded") === "false", null, { timeout: 10_000 });
  assert.equal((await callsOf(page, "pill_pointer")).length, 2);
  assert.deepEqual(problems, []);
  await page.close();
});

const DECLINED = { en: "Request declined", ru: "Запрос отклонен", zh: "已拒绝请求" };

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`the agent edition answers a request published to its window in ${lang}, ${theme}`, async () => {
      const want = { ...REQUEST_TEXTS[lang], declined: DECLINED[lang] };
      const { page, problems } = await open("/?edition=agent&scenario=normal", { locale: lang, theme });
      await page.locator(".agent-root h1").waitFor({ timeout: 15_000 });
      // A request for the request window is not this window's.
      await page.evaluate((r) => window.__fire("engine-incoming", { type: "incoming", window: true, request: r }), { ...REQUEST("w1"), received_at: Date.now() });
      await page.evaluate((r) => window.__fire("engine-incoming", { type: "incoming", window: false, request: r }), {
        ...REQUEST("a1"), received_at: Date.now(), awaiting_show: true, window_revision: "2",
      });
      const dialog = page.getByRole("alertdialog");
      await dialog.getByRole("heading", { level: 2, name: want.title }).waitFor();
      assert.equal(await dialog.count(), 1);
      await page.waitForFunction(() => window.__calls.some(([c, a]) => c === "incoming_request_presented" && a.req === "a1" && a.windowRevision === "2"));
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(screens, `web-agent-request-${lang}-${theme}.png`) });
      await dialog.locator("button[data-decline]").click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual((await callsOf(page, "engine_answer"))[0], { req: "a1", accept: false, perms: [] });
      await page.getByRole("status").getByText(want.declined).waitFor();
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

const PERMISSION_TEXTS = {
  en: { warning: /The screen cannot be captured/, fix: "Fix" },
  ru: { warning: /Экран\sне\sудается\sзахватить/, fix: "Исправить" },
  zh: { warning: /无法捕获屏幕/, fix: "修复" },
};

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`one-time help warns that this computer's screen cannot be captured; Fix asks and reads again, in ${lang}, ${theme}`, async () => {
      const want = PERMISSION_TEXTS[lang];
      const host = (screen_recording) => ({
        address: "771004239", address_mode: "rotating", online: true, incoming_mode: "on-request", accept_requests: true,
        allow_agents: false, assistance_id: "as-7", permissions: { screen_recording, accessibility: true },
      });
      const inviting = (screen) => ({ id: "as-7", state: "inviting", code: "012345678", expires_at: Date.now() / 1000 + 300, host: host(screen) });
      const { page, problems } = await open("/#/", { locale: lang, theme }, {
        answers: {
          assistance_status: { value: inviting(false), until: "engine_ask_permission", then: inviting(true) },
          engine_permissions: { value: { screen_recording: false, accessibility: true }, until: "engine_ask_permission", then: { screen_recording: true, accessibility: true } },
        },
      });
      const warning = page.locator(".guest-permission");
      await warning.getByText(want.warning).waitFor({ timeout: 15_000 });
      await page.getByText("012 345 678").waitFor();
      await page.screenshot({ path: join(screens, `web-help-permission-${lang}-${theme}.png`) });
      await warning.getByRole("button", { name: want.fix }).click();
      await warning.waitFor({ state: "detached" });
      assert.deepEqual(await callsOf(page, "engine_ask_permission"), [{ kind: "screen_recording" }]);
      // The next status of the session agrees: the warning stays away.
      await page.waitForFunction(() => window.__calls.filter(([c]) => c === "assistance_status").length >= 3, null, { timeout: 10_000 });
      assert.equal(await page.locator(".guest-permission").count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("registration in the offline demonstration: consents, the code, the authenticator's QR, backup codes", async () => {
  const { page, problems } = await open("/?scenario=logged-out#/", { locale: "en", theme: "dark" }, { shim: false });
  await page.getByRole("button", { name: "Create one" }).click();
  await page.getByRole("heading", { name: "Create an account" }).waitFor();
  await page.locator("input[inputmode=email]").fill("boris@example.org");
  await page.locator("input[type=password]").fill("violet tram under seven bridges");
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("alert").getByText("Tick both boxes").waitFor();
  for (const box of await page.locator(".consent input[type=checkbox]").all()) await box.check();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("heading", { name: "Check your email" }).waitFor();
  await page.locator(".code-field").pressSequentially("123456");
  await page.getByRole("button", { name: "Set up 2FA" }).click();
  await page.getByRole("img", { name: "Authenticator QR code" }).waitFor();
  await page.getByText("DEMO KEYD EMOK EYDE").waitFor();
  await page.screenshot({ path: join(screens, "web-sign-up-enroll-en-dark.png") });
  await page.locator(".code-field").pressSequentially("654321");
  await page.getByRole("heading", { name: "Save your backup codes" }).waitFor();
  const done = page.getByRole("button", { name: "Done" });
  assert.equal(await done.isDisabled(), true);
  await page.keyboard.press("Escape");
  await page.getByLabel("I saved the codes somewhere safe").check();
  await page.screenshot({ path: join(screens, "web-sign-up-codes-en-dark.png") });
  await done.click();
  await page.getByText("Signed in as Boris").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("a Chromium 110 web view gets the update card and no app", async () => {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Emulation.setUserAgentOverride", {
    userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/110.0.0.0 Safari/537.36",
  });
  await page.addInitScript(() => localStorage.setItem("tervane.locale", '"en"'));
  await page.goto(base + "/?scenario=normal", { waitUntil: "load" });
  await page.getByRole("heading", { name: "Update your system" }).waitFor();
  assert.equal(await page.evaluate(() => window.__TERVANE_OLD_ENGINE__), true);
  assert.equal(await page.locator(".frame, .sign-in").count(), 0);
  await page.screenshot({ path: join(screens, "web-old-engine.png") });
  await page.close();
});

// The account page against the account service's commands.
const ANA = { name: "Anna Petrova", email: "Anna@Example.org", initials: "AP" };
const TOTP_OFF = { ...ANA, totp_enabled: false, can_disable_totp: false };
const TOTP_ON = { ...ANA, totp_enabled: true, can_disable_totp: true };
const service = (answers) => ({ answers: { auth_config: true, ...answers } });
const SEVEN_DAYS = 604_800_000;

const ACCOUNT = {
  en: { title: "Sign-in and protection", off: "Off", setup: "Set up 2FA", remind: "Protect your account with 2FA" },
  ru: { title: "Вход и\u00a0защита", off: "Выключен", setup: "Настроить 2FA", remind: "Защитите аккаунт с\u00a0помощью 2FA" },
  zh: { title: "登录与保护", off: "已关闭", setup: "设置双重验证", remind: "使用双重验证保护你的账户" },
};

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`the account page in ${lang}, ${theme}: its four sections, the reminder kept off it`, async () => {
      const want = ACCOUNT[lang];
      const { page, problems } = await open("/#/", { locale: lang, theme }, service({ auth_me: TOTP_OFF }));
      // The reminder shows in the main window, never on the account page.
      await page.locator('[data-banner="totp-reminder"]').getByText(want.remind).waitFor({ timeout: 15_000 });
      await page.getByRole("button", { name: { en: "Account menu", ru: "Меню аккаунта", zh: "账户菜单" }[lang] }).click();
      await page.getByRole("menu").screenshot({ path: join(screens, `web-account-menu-${lang}-${theme}.png`) });
      await page.getByRole("menuitem").first().click();
      await page.getByRole("heading", { name: want.title }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), "#/account");
      assert.equal(await page.locator(".account-page .section").count(), 4);
      await page.locator(".account-row").filter({ hasText: want.off }).getByRole("button", { name: want.setup }).waitFor();
      assert.equal(await page.locator('[data-banner="totp-reminder"]').count(), 0);
      // The page scrolls inside the window: a taller window shows all four sections.
      await page.setViewportSize({ width: 1280, height: 1000 });
      await page.screenshot({ path: join(screens, `web-account-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("a fresh profile read that may not turn 2FA off takes the button away; the badge stays \"On\"", async () => {
  const { page, problems } = await open("/#/account", { locale: "en", theme: "light" }, service({
    auth_me: { sequence: [TOTP_ON, { ...TOTP_ON, can_disable_totp: false }] },
  }));
  const row = page.locator(".account-row").filter({ hasText: "Authenticator app code" });
  await row.getByText("On", { exact: true }).waitFor({ timeout: 15_000 });
  await row.getByText("Asked at every sign-in.").waitFor();
  // The page's own read answers "may not turn off".
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "auth_me").length >= 2);
  await row.getByRole("button").waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("two-factor sign-in turned on from the account page, to the backup codes", async () => {
  const { page, problems } = await open("/#/account", { locale: "en", theme: "dark" }, service({
    auth_me: TOTP_OFF,
    auth_totp_setup: { sequence: [{ ok: false, error: "invalid-credentials" }, { ok: true, pending: "p1", secret: "JBSWY3DPEHPK3PXP", uri: "otpauth://totp/Quilmar:anna?secret=JBSWY3DPEHPK3PXP" }] },
    auth_totp_confirm: { ok: true, backupCodes: ["AAAA-1111", "BBBB-2222", "CCCC-3333", "DDDD-4444"] },
  }));
  await page.getByRole("button", { name: "Set up 2FA" }).click();
  const dialog = page.getByRole("dialog", { name: "Set up 2FA" });
  await dialog.getByText("Confirm your account password").waitFor();
  const cont = dialog.getByRole("button", { name: "Continue" });
  assert.equal(await cont.isDisabled(), true);
  await dialog.locator("input[type=password]").fill("wrong horse");
  await cont.click();
  await dialog.getByRole("alert").getByText("Wrong password").waitFor();
  await dialog.locator("input[type=password]").fill("violet tram under seven bridges");
  await cont.click();
  await dialog.getByRole("img", { name: "Authenticator QR code" }).waitFor();
  await dialog.getByText("JBSW Y3DP EHPK 3PXP").waitFor();
  await page.screenshot({ path: join(screens, "web-account-totp-enroll-en-dark.png") });
  await dialog.locator(".code-field").pressSequentially("246810");
  await dialog.getByRole("heading", { name: "Save your backup codes" }).waitFor();
  // The codes are not left by Escape or the backdrop.
  await page.keyboard.press("Escape");
  await dialog.getByText("DDDD-4444").waitFor();
  await page.screenshot({ path: join(screens, "web-account-totp-codes-en-dark.png") });
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls.find(([c]) => c === "auth_totp_confirm")[1], { pending: "p1", code: "246810" });
  await dialog.getByLabel("I saved the codes somewhere safe").check();
  await dialog.getByRole("button", { name: "Done" }).click();
  await page.locator(".account-row").filter({ hasText: "Authenticator app code" }).getByText("On", { exact: true }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("two-factor sign-in turned off with a backup code; the reminder waits seven days", async () => {
  const { page, problems } = await open("/#/account", { locale: "en", theme: "light" }, service({
    auth_me: { value: TOTP_ON, until: "auth_totp_disable", then: TOTP_OFF },
    auth_totp_disable: { ok: true },
  }));
  await page.getByRole("button", { name: "Turn off 2FA" }).click();
  const dialog = page.getByRole("dialog", { name: "Turn off 2FA?" });
  const submit = dialog.getByRole("button", { name: "Turn off 2FA" });
  await dialog.locator("input[type=password]").fill("violet tram under seven bridges");
  await dialog.locator(".code-field").pressSequentially("12345");
  assert.equal(await submit.isDisabled(), true);
  await dialog.getByRole("button", { name: "No phone at hand? Enter a backup code" }).click();
  await dialog.getByPlaceholder("XXXX-XXXX").fill("abcd-efgh");
  await page.screenshot({ path: join(screens, "web-account-totp-off-en-light.png") });
  const before = Date.now();
  await submit.click();
  await dialog.waitFor({ state: "detached" });
  await page.locator(".account-row").filter({ hasText: "Authenticator app code" }).getByText("Off", { exact: true }).waitFor();
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls.find(([c]) => c === "auth_totp_disable")[1], { password: "violet tram under seven bridges", code: "ABCD-EFGH", backup: true });
  const until = Number(await page.evaluate(() => localStorage.getItem("tervane:totp-later:anna%40example.org")));
  assert.ok(until >= before + SEVEN_DAYS && until <= Date.now() + SEVEN_DAYS, String(until));
  assert.deepEqual(problems, []);
  await page.close();
});

test("the account deleted with a code: a wrong code is emptied, then the person is signed out", async () => {
  const { page, problems } = await open("/#/account", { locale: "en", theme: "light", welcomed: true }, service({
    auth_me: { value: TOTP_ON, until: "account_delete", then: null },
    account_delete: { sequence: [{ ok: false, error: "invalid-code" }, { ok: true }] },
  }));
  await page.getByRole("button", { name: "Delete account" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete the account for good?" });
  const submit = dialog.getByRole("button", { name: "Delete account" });
  await dialog.locator("input[type=password]").fill("violet tram under seven bridges");
  assert.equal(await submit.isDisabled(), true);
  await dialog.locator(".code-field").pressSequentially("111111");
  await page.screenshot({ path: join(screens, "web-account-delete-en-light.png") });
  await submit.click();
  await dialog.getByRole("alert").getByText(/code/i).waitFor();
  assert.equal(await dialog.locator(".code-field").inputValue(), "");
  assert.equal(await dialog.locator("input[type=password]").inputValue(), "violet tram under seven bridges");
  await dialog.locator(".code-field").pressSequentially("222222");
  await submit.click();
  await page.getByText("Account deleted. A letter about it went to Anna@Example.org").waitFor();
  await page.locator("input[inputmode=email]").waitFor();
  const calls = (await page.evaluate(() => window.__calls)).filter(([c]) => c === "account_delete").map(([, a]) => a);
  assert.deepEqual(calls, [
    { password: "violet tram under seven bridges", code: "111111", backup: false },
    { password: "violet tram under seven bridges", code: "222222", backup: false },
  ]);
  await page.screenshot({ path: join(screens, "web-account-deleted-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the password changed by an e-mail code, ending signed out", async () => {
  const { page, problems } = await open("/#/account", { locale: "ru", theme: "dark", welcomed: true }, service({
    auth_me: { value: TOTP_ON, until: "auth_sign_out", then: null },
    auth_reset_start: { ok: true, pending: "r1" },
    auth_reset_finish: { ok: true },
    auth_sign_out: null,
  }));
  await page.getByRole("button", { name: "Сменить пароль" }).click();
  const dialog = page.getByRole("dialog", { name: "Смена пароля" });
  await dialog.getByText(/Anna@Example\.org/).waitFor();
  await page.screenshot({ path: join(screens, "web-account-password-ru-dark.png") });
  await dialog.getByRole("button", { name: "Получить код" }).click();
  await dialog.locator(".code-field").waitFor();
  await dialog.locator(".code-field").pressSequentially("135790");
  await dialog.locator("input[type=password]").fill("a much longer new password");
  await page.screenshot({ path: join(screens, "web-account-password-reset-ru-dark.png") });
  await dialog.locator("form button[type=submit]").click();
  await page.getByText("Пароль изменен. Войдите с\u00a0новым паролем").waitFor();
  await page.locator("input[inputmode=email]").waitFor();
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls.find(([c]) => c === "auth_reset_start")[1], { email: "Anna@Example.org" });
  assert.deepEqual(calls.find(([c]) => c === "auth_reset_finish")[1], { pending: "r1", code: "135790", password: "a much longer new password" });
  assert.ok(calls.some(([c]) => c === "auth_sign_out"));
  assert.deepEqual(problems, []);
  await page.close();
});

test("the two-factor reminder dismissed for seven days; signing out says so", async () => {
  const { page, problems } = await open("/#/", { locale: "zh", theme: "light", welcomed: true }, service({
    auth_me: { value: TOTP_OFF, until: "auth_sign_out", then: null },
    auth_sign_out: null,
  }));
  const banner = page.locator('[data-banner="totp-reminder"]');
  await banner.waitFor({ timeout: 15_000 });
  await page.screenshot({ path: join(screens, "web-totp-reminder-zh-light.png") });
  const before = Date.now();
  await banner.getByRole("button", { name: "7 天后提醒我" }).click();
  await banner.waitFor({ state: "detached" });
  const until = Number(await page.evaluate(() => localStorage.getItem("tervane:totp-later:anna%40example.org")));
  assert.ok(until >= before + SEVEN_DAYS && until <= Date.now() + SEVEN_DAYS, String(until));
  // Another window's storage event re-reads it: still deferred, still hidden.
  await page.evaluate(() => window.dispatchEvent(new StorageEvent("storage")));
  assert.equal(await banner.count(), 0);
  await page.getByRole("button", { name: "账户菜单" }).click();
  await page.getByRole("menuitem").last().click();
  await page.getByText("你已退出登录").waitFor();
  await page.locator("input[inputmode=email]").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("set-up answered \"conflict\" after 2FA was turned on elsewhere re-reads the profile and says it is on", async () => {
  const { page, problems } = await open("/#/", { locale: "en", theme: "light" }, service({
    auth_me: { value: TOTP_OFF, until: "auth_totp_setup", then: TOTP_ON },
    auth_totp_setup: { ok: false, error: "conflict" },
  }));
  // Opened from the reminder, which stays away while its form is open.
  const banner = page.locator('[data-banner="totp-reminder"]');
  await banner.getByRole("button", { name: "Set up 2FA" }).click();
  await banner.waitFor({ state: "detached" });
  const dialog = page.getByRole("dialog");
  await dialog.locator("input[type=password]").fill("violet tram under seven bridges");
  await dialog.getByRole("button", { name: "Continue" }).click();
  await dialog.getByText("Two-factor authentication is already enabled.", { exact: false }).waitFor();
  await page.screenshot({ path: join(screens, "web-account-totp-resolved-en-light.png") });
  await dialog.getByRole("button", { name: "Done" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await banner.count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a turn-off refused as \"totp-management-disabled\" hides the fields for the rest of the dialog", async () => {
  const { page, problems } = await open("/#/account", { locale: "en", theme: "dark" }, service({
    auth_me: TOTP_ON,
    auth_totp_disable: { ok: false, error: "totp-management-disabled" },
  }));
  await page.getByRole("button", { name: "Turn off 2FA" }).click();
  const dialog = page.getByRole("dialog", { name: "Turn off 2FA?" });
  await dialog.locator("input[type=password]").fill("violet tram under seven bridges");
  await dialog.locator(".code-field").pressSequentially("123456");
  await dialog.getByRole("button", { name: "Turn off 2FA" }).click();
  await dialog.getByRole("alert").filter({ hasText: /\S/ }).waitFor();
  await dialog.locator("input[type=password]").waitFor({ state: "detached" });
  assert.equal(await dialog.getByRole("button", { name: "Turn off 2FA" }).isDisabled(), true);
  await page.screenshot({ path: join(screens, "web-account-totp-off-refused-en-dark.png") });
  const sent = (await page.evaluate(() => window.__calls)).filter(([c]) => c === "auth_totp_disable");
  assert.deepEqual(sent.map(([, a]) => a), [{ password: "violet tram under seven bridges", code: "123456", backup: false }]);
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- The address book's keys ----------------------------------------------------------------------

const OWNER = "0123456789abcdef0123456789abcdef-1";
const RECOVERY = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ";
const bookService = (answers) =>
  service({
    auth_me: TOTP_ON,
    book_open: { ok: true, owner: OWNER, me: TOTP_ON },
    book_load: { ok: true, version: 1, book: null },
    book_recovery_key: { ok: true, recoveryKey: null },
    ...answers,
  });

test("a locked book shows this device's code; a mistyped recovery key is refused, the right one opens the book", async () => {
  const { page, problems } = await open("/#/computers", { locale: "en", theme: "light" }, bookService({
    book_status: { value: { ok: true, state: "locked", code: "000 007", recovery: true }, until: "book_recover", then: { ok: true, state: "unlocked", recovery: true } },
    book_recover: { sequence: [{ ok: false, error: "invalid-code" }, { ok: true }] },
  }));
  const panel = page.getByRole("region", { name: "Your address book is encrypted" });
  await panel.getByText("000 007").waitFor({ timeout: 15_000 });
  await page.screenshot({ path: join(screens, "web-book-locked-en-light.png") });
  await panel.getByRole("button", { name: "Enter recovery key" }).click();
  const dialog = page.getByRole("dialog", { name: "Recovery key" });
  const submit = dialog.getByRole("button", { name: "Open the book" });
  await dialog.getByLabel("Key").fill("   ");
  assert.equal(await submit.isDisabled(), true);
  await dialog.getByLabel("Key").fill("abcd efgh ijkl mnop qrst uvwx yy");
  await submit.click();
  await dialog.getByRole("alert").getByText("This key doesn’t fit. Check it for typos.").waitFor();
  await page.screenshot({ path: join(screens, "web-book-recover-refused-en-light.png") });
  await dialog.getByLabel("Key").fill(" abcd-efgh ijkl-mnop qrst-uvwx yz ");
  await submit.click();
  await dialog.waitFor({ state: "detached" });
  await panel.waitFor({ state: "detached" });
  await page.getByRole("heading", { name: "Computers" }).waitFor();
  const sent = (await page.evaluate(() => window.__calls)).filter(([c]) => c === "book_recover").map(([, a]) => a);
  // The key goes as typed; the back end skips the blanks and dashes.
  assert.deepEqual(sent, [
    { key: "abcd efgh ijkl mnop qrst uvwx yy", owner: OWNER },
    { key: " abcd-efgh ijkl-mnop qrst-uvwx yz ", owner: OWNER },
  ]);
  assert.deepEqual(problems, []);
  await page.close();
});

const LOCKED_TITLE = { en: "Your address book is encrypted", ru: "Ваша адресная книга зашифрована", zh: "你的地址簿已加密" };
for (const lang of ["en", "ru", "zh"]) {
  test(`a locked book in ${lang} opens by itself once another device let this one in: its computers show without a press`, async () => {
    const book = { computers: [{ id: "c-lab", name: "Lab bench", address: "116260336" }], groups: [], passwords: {}, pairs: {} };
    const { page, problems } = await open("/#/computers", { locale: lang, theme: "light" }, bookService({
      // Locked until another device lets this one in (the test's own mark of that moment).
      book_status: { value: { ok: true, state: "locked", code: "179 166", recovery: true }, until: "test_let_in", then: { ok: true, state: "unlocked", recovery: true } },
      book_load: { ok: true, version: 2, book },
    }));
    const panel = page.getByRole("region", { name: LOCKED_TITLE[lang] });
    await panel.getByText("179 166").waitFor({ timeout: 15_000 });
    await settled(page);
    await page.screenshot({ path: join(screens, `web-book-locked-${lang}-light.png`) });
    // The other device approves; the panel, asking again while it is up, gives way to the book.
    await page.evaluate(() => window.__QUIL__.invoke("test_let_in"));
    await panel.waitFor({ state: "detached", timeout: 20_000 });
    await page.locator(".computer .name").filter({ hasText: "Lab bench" }).waitFor({ timeout: 15_000 });
    await settled(page);
    await page.screenshot({ path: join(screens, `web-book-let-in-${lang}-light.png`) });
    const calls = (await page.evaluate(() => window.__calls)).map(([c]) => c);
    assert.ok(calls.filter((c) => c === "book_status").length >= 2, calls.join(" "));
    assert.equal(calls.includes("book_setup"), false, "a locked device never makes a book of its own");
    assert.deepEqual(problems, []);
    await page.close();
  });
}

for (const [lang, theme] of [["en", "dark"], ["ru", "light"]]) {
  test(`a new recovery key from the account page in ${lang}, ${theme}: shown once, kept up by Escape, saved after the tick`, async () => {
    const T = {
      en: { fresh: "New key", create: "Create key", save: "Save your recovery key", tick: "I’ve saved the key in a safe place", done: "Done", created: "Created" },
      ru: { fresh: "Новый ключ", create: "Создать ключ", save: "Сохраните ключ восстановления", tick: "Ключ сохранен в\u00a0надежном месте", done: "Готово", created: "Создан" },
    }[lang];
    const { page, problems } = await open("/#/account", { locale: lang, theme }, bookService({
      book_status: { ok: true, state: "unlocked", recovery: true },
      book_new_recovery: { ok: true },
      book_recovery_key: { sequence: [{ ok: true, recoveryKey: null }, { ok: true, recoveryKey: RECOVERY }, { ok: true, recoveryKey: null }] },
      book_recovery_key_saved: { ok: true },
    }));
    const row = page.locator(".account-row").filter({ hasText: T.created });
    await row.getByRole("button", { name: T.fresh }).click({ timeout: 15_000 });
    await page.getByRole("dialog").getByRole("button", { name: T.create }).click();
    const dialog = page.getByRole("dialog", { name: T.save });
    await dialog.getByText(RECOVERY).waitFor();
    await page.keyboard.press("Escape");
    await page.mouse.click(10, 10);
    await dialog.getByText(RECOVERY).waitFor();
    const done = dialog.getByRole("button", { name: T.done });
    assert.equal(await done.isDisabled(), true);
    await dialog.getByLabel(T.tick).check();
    await page.screenshot({ path: join(screens, `web-book-recovery-key-${lang}-${theme}.png`) });
    await done.click();
    await dialog.waitFor({ state: "detached" });
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(calls.filter(([c]) => c === "book_recovery_key_saved").map(([, a]) => a), [{ key: RECOVERY, owner: OWNER }]);
    assert.deepEqual(calls.filter(([c]) => c === "book_new_recovery").map(([, a]) => a), [{ owner: OWNER }]);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---- The account flows against the real command layer ----------------------------------------------

// The shell's bridge as a WebSocket to command-bridge-server: each invoke is {id, cmd, args} and its
// answer {id, ok, value|error}; channel messages come as {channel, index, message|end}. Calls are
// recorded as the table's stand-in records them.
function socketBridgeShim(url) {
  window.__calls = [];
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  const ws = new WebSocket(url);
  const opened = new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject("the command bridge is not there");
  });
  let next = 1;
  // Channel ids stay apart from other pages' (every page hears every channel message).
  let nextChannel = Math.floor(Math.random() * 1e9) * 1000;
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if ("id" in msg) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      if (p) window.__replies.push([p.cmd, msg.ok ? (msg.value?.ok === false ? `ok: ${msg.value.error}` : "ok") : msg.error, Math.round(performance.now())]);
      if (p) msg.ok ? p.resolve(msg.value) : p.reject(msg.error);
    } else if ("channel" in msg) {
      const h = channels.get(msg.channel);
      if (h && !msg.end) h(msg.message);
      if (msg.end) channels.delete(msg.channel);
    } else if ("event" in msg) {
      window.__heard.push([msg.event, msg.payload, Math.round(performance.now())]);
      for (const h of listeners.get(msg.event) ?? []) h({ event: msg.event, payload: msg.payload });
    }
  };
  window.__fire = (event, payload = null) => {
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
  // Each command's outcome in the order the answers came, and the events heard, for a failed flow's
  // report (with the page's milliseconds).
  window.__replies = [];
  window.__heard = [];
  const send = (cmd, args) => {
    const id = next++;
    return opened.then(
      () =>
        new Promise((resolve, reject) => {
          pending.set(id, { cmd, resolve, reject });
          ws.send(JSON.stringify({ id, cmd, args }));
        }),
    );
  };
  // The command layer holds the address book for one operation at a time and answers "busy" to
  // another. Here the pages of a flow share one command layer, where each desktop has its own, and
  // a test's own book commands (another desktop's writes) go through it too: a page's book command
  // refused "busy" while none of the page's own was under way met that lock only because of the
  // test, and it is asked again, as the page would never have met it on a desktop of its own. One
  // that ran beside another of the page's own keeps its answer.
  const underWay = new Set();
  async function pageBook(cmd, args) {
    for (const end = Date.now() + 10_000; ; ) {
      const mine = { beside: underWay.size > 0 };
      for (const other of underWay) other.beside = true;
      underWay.add(mine);
      let r;
      try {
        r = await send(cmd, args);
      } finally {
        underWay.delete(mine);
      }
      if (r?.error !== "busy" || mine.beside || Date.now() > end) return r;
      await new Promise((done) => setTimeout(done, 50));
    }
  }
  // An address-book command a test sends itself can meet the page's own book work (its first opening,
  // the settings it shares) holding the book; that answer is "busy", and the test asks again.
  window.__book = async (cmd, args) => {
    window.__calls.push([cmd, args]);
    for (const end = Date.now() + 10_000; ; ) {
      const r = await send(cmd, args);
      if (r?.error !== "busy" || Date.now() > end) return r;
      await new Promise((done) => setTimeout(done, 50));
    }
  };
  window.__QUIL__ = Object.freeze({
    invoke(cmd, args = {}) {
      window.__calls.push([cmd, args]);
      return cmd.startsWith("book_") ? pageBook(cmd, args) : send(cmd, args);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    channel(handler) {
      const id = ++nextChannel;
      channels.set(id, handler);
      return `__CHANNEL__:${id}`;
    },
  });
}

// One command-bridge-server for one flow: a fresh stand-in and a fresh account state.
async function startBridge() {
  if (!existsSync(bridgeProgram)) {
    const why = `no command bridge program at ${bridgeProgram} (cmake --build build --target command-bridge-server)`;
    if (process.env.CI === "true") throw new Error(why);
    return { skip: why };
  }
  const child = spawn(bridgeProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("the command bridge did not start in 20 s")), 20_000);
    lines.once("line", (l) => (clearTimeout(timer), resolve(l)));
    child.once("exit", (code) => (clearTimeout(timer), reject(new Error(`the command bridge ended (${code})`))));
  });
  const http = line.replace(/^command bridge at /, "");
  const url = new URL(http);
  bridgeOrigin = `ws://${url.host}`;
  const control = async (path, body) => {
    const r = await fetch(http + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
    const text = await r.text();
    assert.ok(r.ok, `${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    ws: http.replace(/^http:/, "ws:") + "/bridge",
    // What the mailbox and the authenticator app show for this e-mail (backup: the backup codes too).
    codes: (email, backup = false) => control(`/__test/bridge?email=${encodeURIComponent(email)}${backup ? "&backup=1" : ""}`),
    // An account made on the stand-in; with `code` its sign-in asks for that authenticator code.
    // How many requests the stand-in had on that path.
    count: async (path) => (await control(`/__test/count?path=${encodeURIComponent(path)}`)).count,
    // An AI client's first call: the agent server asks the pages about it.
    ask: (client) => control(`/__test/agent/ask?${new URLSearchParams(client)}`),
    // An agent asks for a computer of the book ({request, computer, agent}): the pages hear "mcp-open".
    agentOpen: (open) => control(`/__test/agent/open?${new URLSearchParams(open)}`),
    // The viewer-session calls the command layer accepted, in order: [{cmd, id, rect, ..}].
    views: () => control("/__test/views"),
    makeAccount: (email, password, code, name = "Vera Lind") => control("/__test/account", { email, password, name, ...(code ? { code } : {}) }),
    // Another device of the account ({"account","jkt","status","id","name","platform","wrap_key"}), and
    // the problem reports the stand-in took.
    addDevice: (device) => control("/__test/book/device", { wrapped_key: null, ...device }),
    reports: async () => (await control("/__test/book/feedback")).reports,
    // The live slot of a computer id under this desktop's book key, and the live sessions the account
    // server lists beside the lanes really held ([{slot, device_id, device_name, platform, agent, since}]).
    slot: async (id) => (await control(`/__test/book/slot?id=${encodeURIComponent(id)}`)).slot,
    live: (account, sessions) => control("/__test/book/live", { account, sessions }),
    // A host registered with the rendezvous stand-in, online from now on: its key in hexadecimal.
    online: async (seed) => (await control(`/__test/rendezvous/online?seed=${seed}`)).key,
    // Another desktop of the account signs in with the password, sets the address book up (sealing
    // `book` as its first version) and approves the scanned QR text: {"setup","preview","confirm"}.
    approve: (email, password, payload, book) => control("/__test/qr/approve", { email, password, payload, book }),
    async close() {
      bridgeOrigin = "";
      child.stdin.end();
      const code = await new Promise((r) => (child.exitCode !== null ? r(child.exitCode) : child.once("exit", r)));
      assert.equal(code, 0, "the command bridge ended badly");
    },
  };
}

// A flow on its own command-bridge-server, closed whatever happens.
function realTest(name, fn) {
  test(name, { timeout: 120_000 }, async (t) => {
    const bridge = await startBridge();
    if (bridge.skip) return t.skip(bridge.skip);
    try {
      await fn(bridge);
    } finally {
      await bridge.close();
    }
  });
}

const PASSWORD = "violet tram under seven bridges";
// The page's running animations (a screen fading in) have ended.
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
const LONG = { timeout: 30_000 };

async function signIn(page, email, password) {
  await page.locator("input[inputmode=email]").fill(email);
  await page.locator("input[type=password]").fill(password);
  await page.locator("form button[type=submit]").click();
}

async function signOut(page) {
  await page.getByRole("button", { name: "Account menu" }).click();
  await page.getByRole("menuitem").last().click();
  try {
    await page.getByText("You signed out").waitFor(LONG);
  } catch (e) {
    const replies = await page.evaluate(() => window.__replies?.slice(-40)).catch(() => null);
    throw new Error(`${e.message}\nthe last commands' outcomes: ${JSON.stringify(replies)}`);
  }
}

// A fresh account's first book opening makes its recovery key and shows it in a modal dialog, at a
// moment the flow does not choose. Saved before the flow types anywhere: a dialog coming up between
// finding a field and pressing a key there would take the key press. The page's handler saves it (it
// runs before any action once the dialog is up): this waits, acting harmlessly, until it has.
async function recoveryKeySaved(page) {
  const saved = () => page.evaluate(() => window.__calls.some(([c]) => c === "book_recovery_key_saved"));
  for (let i = 0; i < 150 && !(await saved()); i++) {
    await page.locator("body").hover({ position: { x: 1, y: 1 } });
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(await saved(), "the recovery key was never shown and saved");
  await page.locator(".recovery-key[role=dialog]").waitFor({ state: "detached", ...LONG });
}

async function openAccountPage(page) {
  await page.getByRole("button", { name: "Account menu" }).click();
  await page.getByRole("menuitem").first().click();
  await page.getByRole("heading", { name: "Sign-in and protection" }).waitFor();
}

// An account whose person never set a name: the page names them by the e-mail address, in its own
// language, and no name made up for them shows anywhere.
const WELCOME = { ru: "Вы\u00a0вошли как\u00a0", zh: "已登录为 " };
for (const lang of ["ru", "zh"]) {
  realTest(`real commands: an account without a name is named by its e-mail in ${lang}`, async (bridge) => {
    const email = "vm@example.test";
    await bridge.makeAccount(email, PASSWORD, undefined, "");
    const { page, problems } = await open("/#/", { locale: lang, theme: "light", welcomed: true }, { bridge });
    await signIn(page, email, PASSWORD);
    const toast = page.getByRole("status").filter({ hasText: WELCOME[lang] });
    await toast.waitFor(LONG);
    assert.equal(await toast.locator("strong").innerText(), `${WELCOME[lang]}${email}`);
    const chip = page.locator(".account-chip");
    assert.equal(await chip.locator(".who").innerText(), email);
    assert.equal(await chip.locator(".avatar").innerText(), "V");
    await page.screenshot({ path: join(screens, `web-real-no-name-${lang}-light.png`) });
    assert.ok(!(await page.locator("body").innerText()).includes("New User"));
    assert.deepEqual(problems, []);
    await page.close();
  });
}

realTest("real commands: registration with an authenticator, then sign-in with its code", async (bridge) => {
  const email = "boris@example.test";
  const { page, problems } = await open("/#/", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await page.getByRole("button", { name: "Create one" }).click();
  await page.locator("input[inputmode=email]").fill(email);
  await page.locator("input[type=password]").fill(PASSWORD);
  for (const box of await page.locator(".consent input[type=checkbox]").all()) await box.check();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("heading", { name: "Check your email" }).waitFor(LONG);
  await page.locator(".code-field").pressSequentially((await bridge.codes(email)).signup_code);
  await page.getByRole("button", { name: "Set up 2FA" }).click();
  await page.getByRole("img", { name: "Authenticator QR code" }).waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-sign-up-enroll-en-light.png") });
  const totp = (await bridge.codes(email)).signup_totp;
  assert.match(totp, /^\d{6}$/);
  await page.locator(".code-field").pressSequentially(totp);
  await page.getByRole("heading", { name: "Save your backup codes" }).waitFor(LONG);
  const shown = (await page.getByRole("list", { name: "Backup codes" }).innerText()).split(/\s+/).filter(Boolean);
  await page.getByLabel("I saved the codes somewhere safe").check();
  await page.screenshot({ path: join(screens, "web-real-sign-up-codes-en-light.png") });
  await page.getByRole("button", { name: "Done" }).click();
  await page.getByText(/^Signed in as /).waitFor(LONG);
  await page.getByRole("button", { name: "Computers" }).first().waitFor();
  // The codes shown are the ones the account server keeps for the new account.
  assert.deepEqual(shown, (await bridge.codes(email, true)).backup_codes);

  // Signed out, then in again: the password, then the authenticator's code. The new account's
  // recovery key is saved first: its dialog coming up during the sign-out held the flow in the page's
  // handler for longer than the "You signed out" notice stays.
  await recoveryKeySaved(page);
  await signOut(page);
  await signIn(page, email, PASSWORD);
  await page.getByRole("heading", { name: "Authenticator code" }).waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-sign-in-code-en-light.png") });
  await page.locator(".code-field").pressSequentially(totp);
  await page.getByText(/^Signed in as /).waitFor(LONG);
  await page.getByRole("button", { name: "Computers" }).first().waitFor();
  await page.screenshot({ path: join(screens, "web-real-signed-in-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: sign-in with a backup code, which then is used up", async (bridge) => {
  const email = "vera@example.test";
  await bridge.makeAccount(email, PASSWORD, "135790");
  const [code, other] = (await bridge.codes(email, true)).backup_codes;
  const { page, problems } = await open("/#/", { locale: "ru", theme: "dark", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  await page.getByRole("heading", { name: "Код аутентификатора" }).waitFor(LONG);
  await page.locator("form").getByRole("button", { name: /резервный код/i }).click();
  await page.getByPlaceholder("XXXX-XXXX").fill(code.toLowerCase());
  await page.screenshot({ path: join(screens, "web-real-sign-in-backup-ru-dark.png") });
  await page.locator("form button[type=submit]").click();
  await page.getByRole("button", { name: "Компьютеры" }).first().waitFor(LONG);
  assert.deepEqual((await bridge.codes(email, true)).backup_codes.includes(code), false);
  assert.ok((await bridge.codes(email, true)).backup_codes.includes(other));
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: a wrong password is refused after both login requests", async (bridge) => {
  const email = "gleb@example.test";
  await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/#/", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, "a wrong horse battery");
  await page.getByRole("alert").getByText("Wrong email or password").waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-sign-in-wrong-password-en-light.png") });
  // The error sits with the fields it is about: under the password, above the offer to sign up.
  const error = await page.getByRole("alert").filter({ hasText: "Wrong email or password" }).boundingBox();
  const password = await page.locator("input[type=password]").first().boundingBox();
  const offer = await page.getByText("No account?").boundingBox();
  assert.ok(error.y > password.y && error.y < offer.y, `error at ${error.y}, password at ${password.y}, offer at ${offer.y}`);
  assert.equal(await page.locator("input[inputmode=email]").inputValue(), email);
  // The password is only found wrong by the server's second step, so both were asked.
  assert.deepEqual([await bridge.count("/v1/auth/login"), await bridge.count("/v1/auth/login/finish")], [1, 1]);
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: a connection by address and password to its tab, the arguments accepted by the command table", async (bridge) => {
  const email = "vika@example.test";
  await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/#/", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  const field = page.getByRole("combobox", { name: "Connect to a computer" });
  await field.waitFor(LONG);
  await recoveryKeySaved(page);
  await field.fill("123 456 789");
  await field.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Password for “123 456 789”" });
  await dialog.getByLabel("Password", { exact: true }).fill("wrong password");
  await dialog.getByRole("button", { name: "Connect" }).click();
  await dialog.getByText("Wrong password. Check the keyboard layout and Caps Lock.").waitFor(LONG);
  await dialog.getByLabel("Password", { exact: true }).fill("Abcd Efgh");
  await dialog.getByRole("button", { name: "Connect" }).click();
  await page.getByRole("toolbar", { name: "Session with “123 456 789”" }).waitFor(LONG);
  // The statistics answer within 2 s: the round-trip time shows.
  await page.getByText("Excellent connection · 24 ms").waitFor(LONG);
  await page.getByRole("checkbox", { name: "View only" }).check();
  await page.screenshot({ path: join(screens, "web-real-viewer-tab-en-light.png") });
  // An AI client asks while the session's picture (an X window above the page) is in front: the
  // question is cut out of the picture whole, not drawn under it with only its top showing.
  await bridge.ask({ name: "claude-code", path: "/home/vika/bin/claude", version: "2.1" });
  const approve = page.getByRole("dialog", { name: "Claude Code asks to control your computers" });
  await approve.waitFor(LONG);
  await settled(page);
  const box = await approve.boundingBox();
  const near = (a, b) => Math.abs(a - b) < 1;
  let hole;
  for (let i = 0; i < 100 && !hole; i++) {
    const last = (await bridge.views()).filter((v) => v.cmd === "engine_overlays").at(-1);
    hole = last?.holes?.find((h) => near(h.x, box.x) && near(h.y, box.y) && near(h.width, box.width) && near(h.height, box.height));
    if (!hole) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(hole, `the approval is no hole in the picture: ${JSON.stringify(box)}`);
  await page.screenshot({ path: join(screens, "web-real-viewer-ai-approve-en-light.png") });
  await approve.getByRole("button", { name: "Deny", exact: true }).click();
  await approve.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "End" }).click();
  await page.getByRole("dialog", { name: "Session ended" }).getByText("Session with “123 456 789” ended").waitFor(LONG);
  let views = [];
  for (let i = 0; i < 50 && !views.some((v) => v.cmd === "engine_close"); i++) {
    await new Promise((r) => setTimeout(r, 100));
    views = await bridge.views();
  }
  const cmds = views.map((v) => v.cmd);
  // Every call reached its stand-in: none was refused by the table's keys and kinds.
  assert.deepEqual(views.filter((v) => v.cmd === "engine_connect").map((v) => v.password ?? null), [null, "wrong password", "abcdefgh"]);
  const placed = views.filter((v) => v.cmd === "engine_surface" && v.id === "bridge-view");
  assert.ok(placed.some((v) => v.rect && v.rect.width > 0 && v.rect.radii.length === 4), JSON.stringify(placed));
  assert.ok(placed.at(-1).rect === undefined, "the last placement hides the window");
  assert.ok(cmds.includes("engine_session_options") && cmds.includes("engine_stats") && cmds.includes("engine_overlays"));
  assert.ok(views.some((v) => v.cmd === "engine_session_options" && v.viewOnly === true));
  assert.ok(cmds.lastIndexOf("engine_close") > cmds.lastIndexOf("engine_surface"), "closed after the window was hidden");
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: a forgotten password reset by the mailed code, then a sign-in with the new one", async (bridge) => {
  const email = "dina@example.test";
  const fresh = "a much longer new password";
  await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/#/", { locale: "en", theme: "dark", welcomed: true }, { bridge });
  await page.locator("input[inputmode=email]").fill(email);
  await page.getByRole("button", { name: "Forgot password?" }).click();
  await page.getByRole("heading", { name: "Reset password" }).waitFor();
  await page.locator("form button[type=submit]").click();
  await page.getByRole("heading", { name: "New password" }).waitFor(LONG);
  const code = (await bridge.codes(email)).reset_code;
  assert.match(code, /^\d{6}$/);
  await page.locator(".code-field").pressSequentially(code);
  await page.locator("input[type=password]").fill(fresh);
  await page.screenshot({ path: join(screens, "web-real-reset-en-dark.png") });
  await page.locator("form button[type=submit]").click();
  await page.getByText("Password changed. Sign in with the new one").waitFor(LONG);
  await signIn(page, email, PASSWORD);
  await page.getByRole("alert").getByText("Wrong email or password").waitFor(LONG);
  await signIn(page, email, fresh);
  await page.getByRole("button", { name: "Computers" }).first().waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-reset-signed-in-en-dark.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: two-factor turned on and off again from the account page", async (bridge) => {
  const email = "emil@example.test";
  await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/#/", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  await page.getByRole("button", { name: "Computers" }).first().waitFor(LONG);
  await recoveryKeySaved(page);
  await openAccountPage(page);
  const row = page.locator(".account-row").filter({ hasText: "Authenticator app code" });
  await row.getByText("Off", { exact: true }).waitFor();
  await row.getByRole("button", { name: "Set up 2FA" }).click();
  const setup = page.getByRole("dialog", { name: "Set up 2FA" });
  await setup.locator("input[type=password]").fill(PASSWORD);
  await setup.getByRole("button", { name: "Continue" }).click();
  await setup.getByRole("img", { name: "Authenticator QR code" }).waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-account-totp-enroll-en-light.png") });
  const code = (await bridge.codes(email)).setup_code;
  assert.match(code, /^\d{6}$/);
  await setup.locator(".code-field").pressSequentially(code);
  await setup.getByRole("heading", { name: "Save your backup codes" }).waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-account-totp-codes-en-light.png") });
  await setup.getByLabel("I saved the codes somewhere safe").check();
  await setup.getByRole("button", { name: "Done" }).click();
  await row.getByText("On", { exact: true }).waitFor(LONG);
  // Back in the window the page reads the profile again, which now says the code may be turned off.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));

  await row.getByRole("button", { name: "Turn off 2FA" }).click();
  const off = page.getByRole("dialog", { name: "Turn off 2FA?" });
  await off.locator("input[type=password]").fill(PASSWORD);
  await off.locator(".code-field").pressSequentially(code);
  await page.screenshot({ path: join(screens, "web-real-account-totp-off-en-light.png") });
  await off.getByRole("button", { name: "Turn off 2FA" }).click();
  await off.waitFor({ state: "detached", ...LONG });
  await row.getByText("Off", { exact: true }).waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-account-totp-turned-off-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: the account deleted with its code, hosting stopped, signed out", async (bridge) => {
  const email = "fedor@example.test";
  await bridge.makeAccount(email, PASSWORD, "246802");
  const { page, problems } = await open("/#/", { locale: "zh", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  await page.locator(".code-field").pressSequentially("246802");
  await page.getByRole("button", { name: "电脑" }).first().waitFor(LONG);
  await recoveryKeySaved(page);
  await page.getByRole("button", { name: "账户菜单" }).click();
  await page.getByRole("menuitem").first().click();
  await page.locator(".account-page").waitFor();
  const stops = (await bridge.codes(email)).host_stops;
  await page.locator(".account-page button.button-danger").last().click();
  const dialog = page.getByRole("dialog");
  await dialog.locator("input[type=password]").fill(PASSWORD);
  await dialog.locator(".code-field").pressSequentially("246802");
  await page.screenshot({ path: join(screens, "web-real-account-delete-zh-light.png") });
  await dialog.locator("form button[type=submit]").click();
  await page.getByText(`账户已删除。相关邮件已发送至 ${email}`).waitFor(LONG);
  await page.locator("input[inputmode=email]").waitFor(LONG);
  await settled(page);
  await page.screenshot({ path: join(screens, "web-real-account-deleted-zh-light.png") });
  const after = await bridge.codes(email);
  assert.equal(after.account, "");
  assert.ok(after.host_stops > stops);
  await signIn(page, email, PASSWORD);
  await page.getByRole("alert").waitFor(LONG);
  assert.deepEqual(problems, []);
  await page.close();
});

// The page's front end has opened the account's book (and asked for its change watch); then another
// writer stores `computers` as the book's next version through the real save command, as another
// desktop of the account would. The page hears "book-changed" and merges it.
async function bookWrittenElsewhere(page, computers, pairs = {}, passwords = {}) {
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "book_watch"), null, LONG);
  await page.evaluate(
    async ([computers, pairs, passwords]) => {
      const { owner } = await window.__book("book_open");
      const loaded = await window.__book("book_load", { owner });
      const book = { ...(loaded.book ?? {}), computers, groups: [], passwords, pairs };
      const saved = await window.__book("book_save", { owner, expected: loaded.version, book });
      if (!saved.ok) throw new Error(JSON.stringify(saved));
    },
    [computers, pairs, passwords],
  );
}

const row = (page, name) => page.locator("li.computer").filter({ hasText: name });

realTest("real commands: the computers listed are the synced book's, with who is online and who is in a session; another client's change shows up", async (bridge) => {
  const email = "nora@example.test";
  const { id: account } = await bridge.makeAccount(email, PASSWORD);
  const hostKey = await bridge.online(7);
  const { page, problems } = await open("/#/computers", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  await page.getByRole("heading", { name: "Computers" }).waitFor(LONG);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "book_watch"), null, LONG);
  // Another of the account's devices is connected to the lab server, an AI agent drives the den's.
  const since = new Date().toISOString();
  await bridge.live(account, [
    { slot: await bridge.slot("c2"), device_id: "d-laptop", device_name: "Anna's laptop", platform: "windows", since },
    { slot: await bridge.slot("c3"), device_id: "d-agent", device_name: "Codex", platform: "linux", agent: true, since },
  ]);
  const studio = { id: "c1", name: "Studio iMac", address: "111222333" };
  const lab = { id: "c2", name: "Lab server", address: "444555666" };
  const den = { id: "c3", name: "Den PC", address: "777888999" };
  await bookWrittenElsewhere(page, [studio, lab, den], { c1: "pair-secret." + hostKey });
  // The studio's host is registered with the rendezvous server: the presence poll finds it online.
  await row(page, "Studio iMac").getByText("Online", { exact: true }).waitFor(LONG);
  await row(page, "Lab server").getByText("Busy · Anna's laptop").waitFor(LONG);
  await row(page, "Den PC").getByText("AI agent “Codex”").waitFor(LONG);
  await page.getByText("3 computers").waitFor();
  await settled(page);
  await page.screenshot({ path: join(screens, "web-real-book-list-en-light.png") });
  const asked = await callsOf(page, "presence_query");
  assert.deepEqual(asked.at(-1).computers, [
    { id: "c1", key: hostKey, address: "111222333" },
    { id: "c2", address: "444555666" },
    { id: "c3", address: "777888999" },
  ]);

  // A second client of the account (another window, dark) shows the same list and adds a computer;
  // the first window merges it in.
  const savedBefore = (await callsOf(page, "book_save")).length;
  const second = await open("/#/computers", { locale: "en", theme: "dark", welcomed: true }, { bridge });
  await row(second.page, "Studio iMac").getByText("Online", { exact: true }).waitFor(LONG);
  await row(second.page, "Den PC").getByText("AI agent “Codex”").waitFor(LONG);
  await bookWrittenElsewhere(second.page, [studio, lab, den, { id: "c4", name: "Attic laptop", address: "123123123" }], { c1: "pair-secret." + hostKey });
  await row(page, "Attic laptop").getByText("Offline").waitFor(LONG);
  await row(second.page, "Attic laptop").waitFor(LONG);
  await page.getByText("4 computers").waitFor();
  await settled(page);
  await page.screenshot({ path: join(screens, "web-real-book-merged-en-light.png") });
  await settled(second.page);
  await second.page.screenshot({ path: join(screens, "web-real-book-list-en-dark.png") });
  // Nothing of the first window's was unsaved: merging sends nothing back.
  assert.equal((await callsOf(page, "book_save")).length, savedBefore);
  assert.deepEqual([...problems, ...second.problems], []);
  await second.page.close();
  await page.close();
});

// ---- AI agents against the real agent commands ------------------------------------------------------

const AI = {
  en: { section: "AI agents", approve: "Claude Code asks to control your computers", allow: "Allow", deny: "Deny" },
  ru: { section: "ИИ-агенты", approve: "Codex просит управлять вашими компьютерами", allow: "Разрешить", deny: "Отклонить" },
  zh: { section: "AI 代理", approve: "Cursor 请求控制你的电脑", allow: "允许", deny: "拒绝" },
};

realTest("real commands: AI agents switched on, a client set up from its preview, approvals in three languages", async (bridge) => {
  const email = "ada@example.test";
  await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  await page.getByText(/^Signed in as /).waitFor(LONG);
  // A real account lists its own address book, not the scenario's demonstration computers: the book
  // holds three computers, written by another desktop of the account.
  await bookWrittenElsewhere(page, [
    { id: "c1", name: "Office desktop", address: "482913507" },
    { id: "c2", name: "Home laptop", address: "731205948" },
    { id: "c3", name: "Mum's computer", address: "905118372" },
  ]);
  await page.waitForFunction(() => window.__calls.some(([c, a]) => c === "mcp_catalog" && a.computers.length === 3), null, LONG);
  await page.evaluate(() => (location.hash = "#/settings?section=ai"));
  const section = page.locator("#settings-ai");
  await section.getByRole("heading", { name: "AI agents" }).waitFor(LONG);

  // Switching on asks first: nothing is sent before the warning is confirmed.
  await section.getByRole("switch", { name: "Let your own AI agents use Quilmar" }).click();
  const warn = page.getByRole("dialog", { name: "Turn AI agents on?" });
  await warn.waitFor();
  assert.ok(!(await page.evaluate(() => window.__calls)).some(([c]) => c === "mcp_set_enabled"));
  await warn.getByRole("button", { name: "Turn on" }).click();
  await section.getByRole("heading", { name: "Connect to AI" }).waitFor(LONG);
  const codex = section.locator('.ai-setup-row[data-client="codex"]');
  await codex.getByText("found").waitFor(LONG);
  await section.locator('.ai-setup-row[data-client="claude-code"]').getByText("not found on this computer").waitFor();
  await section.getByText("Agents cannot see any computer yet").waitFor();
  await section.locator(".ai-log-row").first().waitFor(LONG);
  assert.equal(await section.locator(".ai-log-row").count(), 3);
  assert.match(await section.locator(".ai-log-row").first().innerText(), /upload_files[\s\S]*denied/);

  // The preview shows Codex's file as it will be: its comment and table kept, our table added.
  await codex.getByRole("button", { name: "Connect" }).click();
  const preview = page.getByRole("dialog", { name: "What will change" });
  await preview.locator("pre").first().waitFor(LONG);
  const after = await preview.locator("pre").first().innerText();
  assert.match(after, /^# Codex settings/);
  assert.match(after, /\[mcp_servers\.docs\][\s\S]*\[mcp_servers\.quilmar\]\ncommand = ".*quilmar-cli"\nargs = \["--mcp"\]/);
  await preview.getByText(/Skill for the agent: .*\.agents\/skills\/quilmar/).waitFor();
  await settled(page);
  await page.screenshot({ path: join(screens, "web-real-ai-preview-en-light.png") });
  await preview.getByRole("button", { name: "Apply" }).click();
  await preview.waitFor({ state: "detached", ...LONG });
  await codex.getByRole("button", { name: "Disconnect" }).waitFor(LONG);

  // Access for one computer, from its switch.
  await section.getByRole("switch", { name: "AI access: Office desktop" }).click();
  await section.getByText("Agents cannot see any computer yet").waitFor({ state: "hidden", ...LONG });

  for (const lang of ["en", "ru", "zh"]) {
    if (lang !== "en") {
      // The language of the appearance section (a reload would start the page's settings afresh).
      await page.locator(`#settings-appearance .segmented button[lang="${lang === "zh" ? "zh-CN" : lang}"]`).click();
      await page.locator("#settings-ai").getByRole("heading", { name: AI[lang].section }).waitFor(LONG);
    }
    const client = { en: "claude-code", ru: "codex-mcp-client", zh: "Cursor" }[lang];
    await bridge.ask({ name: client, path: `/home/ada/bin/${client}`, version: "1.2" });
    const dialog = page.getByRole("dialog", { name: AI[lang].approve });
    await dialog.waitFor(LONG);
    await dialog.getByText(`/home/ada/bin/${client}`).waitFor();
    await settled(page);
    await page.screenshot({ path: join(screens, `web-real-ai-approve-${lang}-light.png`) });
    if (lang === "zh") {
      // Escape answers "deny": nothing is stored.
      await page.keyboard.press("Escape");
    } else {
      await dialog.getByRole("button", { name: AI[lang].allow, exact: true }).click();
    }
    await dialog.waitFor({ state: "detached" });
    await page.locator("#settings-ai .ai-setup-row").first().waitFor(LONG);
    await page.locator("#settings-ai").scrollIntoViewIfNeeded();
    await page.evaluate(() => document.getElementById("settings-ai")?.scrollIntoView({ block: "start" }));
    await settled(page);
    await page.screenshot({ path: join(screens, `web-real-ai-settings-${lang}-light.png`), fullPage: false });
  }
  // Access from a computer card's menu (the page speaks Chinese by now): the agent server's answer
  // ticks the item and the settings switch alike.
  await page.evaluate(() => (location.hash = "#/computers"));
  await row(page, "Home laptop").getByRole("button", { name: "Home laptop 的菜单" }).click();
  const laptopAccess = row(page, "Home laptop").getByRole("menuitemcheckbox", { name: "AI 访问" });
  assert.equal(await laptopAccess.getAttribute("aria-checked"), "false");
  await laptopAccess.click();
  await row(page, "Home laptop").locator('[role=menuitemcheckbox][aria-checked="true"]').waitFor(LONG);
  await page.keyboard.press("Escape");
  await row(page, "Office desktop").getByRole("button", { name: "Office desktop 的菜单" }).click();
  assert.equal(await row(page, "Office desktop").getByRole("menuitemcheckbox", { name: "AI 访问" }).getAttribute("aria-checked"), "true");
  await page.evaluate(() => (location.hash = "#/settings?section=ai"));
  await page.locator('#settings-ai input[role=switch][aria-label^="AI 访问：Home laptop"]:checked').waitFor(LONG);
  // The address book's computers went to the agent server, in list order (after the empty book it
  // had before the other desktop's version arrived).
  const catalogs = (await page.evaluate(() => window.__calls)).filter(([c]) => c === "mcp_catalog");
  assert.deepEqual(catalogs.at(-1)?.[1].computers.map((c) => c.id), ["c1", "c2", "c3"]);
  // Two programs were allowed for good, the third denied.
  const listed = page.locator("#settings-ai .ai-list .ai-client");
  await listed.nth(1).waitFor(LONG);
  assert.equal(await listed.count(), 2);
  const answers = (await page.evaluate(() => window.__calls)).filter(([c]) => c === "mcp_answer_approval").map(([, a]) => a.answer);
  assert.deepEqual(answers, ["always", "always", "deny"]);
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- the account's devices, security log and problem reports

const DEVICES_TEXT = {
  en: { dialog: "Approve the new device", approve: "Approve", deny: "Deny", allowed: "“Home laptop” can now open your address book", page: "Devices", log: "Security log", approvedRow: "A device was given the address book",
    retryRow: "A blocked viewer tried to connect again", retryDetail: /calls itself ivan-pc, address 482 913 507, network address 198\.51\.100\.4:50321, 3 times/, missedItem: /Connection request not answered in time\s+calls itself Olga, address 771 004 239/,
    reversed: /calls itself moc\.knab-ruoy, network address 127\.0\.0\.99:58102 \(not verified\)/, forged: /calls itself x", network address 10\.9\.8\.7, address 771 004 239, network address 192\.0\.2\.7:50321$/,
    declinedRow: "Connection request declined", declined: /^“Ivan” from address 482 913 507$/, declinedSelf: /^calls itself ivan-laptop, address 482 913 507, network address 192\.0\.2\.9:40000$/,
    more: /More viewers were turned away\s+14 more attempts within minutes/ },
  ru: { dialog: "Подтвердите новое устройство", approve: "Подтвердить", deny: "Отклонить", allowed: "Устройство «Home laptop» получило доступ к\u00a0адресной книге", page: "Устройства", log: "Журнал безопасности", approvedRow: "Устройству открыт доступ к\u00a0адресной книге",
    retryRow: "Заблокированный подключающийся снова пытался войти", retryDetail: /называет\sсебя ivan-pc, адрес 482 913 507, сетевой\sадрес 198\.51\.100\.4:50321, 3 раза/, missedItem: /На\sзапрос\sподключения\sне\sответили\sвовремя\s+называет\sсебя Olga, адрес 771 004 239/,
    reversed: /называет\sсебя moc\.knab-ruoy, сетевой\sадрес 127\.0\.0\.99:58102 \(не\sпроверен\)/, forged: /называет\sсебя x", network address 10\.9\.8\.7, адрес 771 004 239, сетевой\sадрес 192\.0\.2\.7:50321$/,
    declinedRow: /Отклонен\sзапрос\sна\sподключение/, declined: /^«Ivan» с\sадреса 482 913 507$/, declinedSelf: /^называет\sсебя ivan-laptop, адрес 482 913 507, сетевой\sадрес 192\.0\.2\.9:40000$/,
    more: /Отклонены\sи\sдругие\sподключающиеся\s+Еще 14 попыток за\sнесколько\sминут/ },
  zh: { dialog: "确认新设备", approve: "确认", deny: "拒绝", allowed: "设备“Home laptop”已可访问地址簿", page: "设备", log: "安全日志", approvedRow: "已允许设备访问地址簿",
    retryRow: "被屏蔽的连接方再次尝试连接", retryDetail: /自称 ivan-pc，地址 482 913 507，网络地址 198\.51\.100\.4:50321，共 3 次/, missedItem: /连接请求未及时得到回应\s+自称 Olga，地址 771 004 239/,
    reversed: /自称 moc\.knab-ruoy，网络地址 127\.0\.0\.99:58102（未验证）/, forged: /自称 x", network address 10\.9\.8\.7，地址 771 004 239，网络地址 192\.0\.2\.7:50321$/,
    declinedRow: "已拒绝连接请求", declined: /^来自地址 482 913 507 的“Ivan”$/, declinedSelf: /^自称 ivan-laptop，地址 482 913 507，网络地址 192\.0\.2\.9:40000$/,
    more: /还有其他连接方被拒绝\s+几分钟内另有 14 次尝试/ },
};
const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString();
const THIS_PC = { id: "9d3c1f20-7a4e-4b11-8c2d-5e6f7a8b9c01", name: "Office desktop", platform: "linux", status: "active", code: "305 118", created_at: minutesAgo(60 * 24 * 40), last_seen_at: minutesAgo(0), current: true };
const PHONE = { id: "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0", name: "Anna's phone", platform: "android", status: "active", code: "761 042", created_at: minutesAgo(60 * 24 * 12), last_seen_at: minutesAgo(300), current: false };
const LAPTOP = { id: "7e8f9a0b-1c2d-4e3f-a4b5-c6d7e8f90a1b", name: "Home laptop", platform: "macos", status: "pending", code: "000 007", created_at: minutesAgo(3), last_seen_at: minutesAgo(3), current: false };
const ACCOUNT_LOG = [
  { id: "4", kind: "device-approved", at: minutesAgo(1), ip: "", device: "Home laptop" },
  { id: "3", kind: "device-pending", at: minutesAgo(3), ip: "", device: "Home laptop" },
  { id: "2", kind: "login-failed", at: minutesAgo(60 * 26), ip: "203.0.113.24", device: "" },
  { id: "1", kind: "totp-enabled", at: minutesAgo(60 * 24 * 12), ip: "", device: "" },
];
// The shell's answers of a signed-in account whose address book is open here, with one device waiting.
const devicesService = (more = {}) =>
  service({
    auth_me: TOTP_ON,
    book_open: { ok: true, owner: "0123456789abcdef0123456789abcdef-000000000000001" },
    book_status: { ok: true, state: "unlocked", recovery: true },
    devices_list: { until: "device_approve", value: { ok: true, devices: [THIS_PC, PHONE, LAPTOP] }, then: { ok: true, devices: [THIS_PC, PHONE, { ...LAPTOP, status: "active" }] } },
    device_approve: { ok: true },
    notifications_list: { ok: true, notifications: [{ id: "n1", kind: "device-pending", at: minutesAgo(3), device: "Home laptop" }, { id: "n2", kind: "totp-failed", at: minutesAgo(90), device: "" }, { id: "n3", kind: "newsletter", at: minutesAgo(5), device: "" }] },
    security_log: { ok: true, events: ACCOUNT_LOG },
    feedback_send: { ok: true },
    ...more,
  });

// The window without the focus.
function unfocused() {
  document.hasFocus = () => false;
}
const notified = (page) =>
  page.evaluate(() => window.__calls.filter(([c]) => c === "plugin:notification|notify").map(([, a]) => a.title));

for (const lang of ["en", "ru", "zh"]) {
  test(`a new device approved from the devices page in ${lang}: the dialog, its banner, one system notification`, async () => {
    const want = DEVICES_TEXT[lang];
    const theme = lang === "ru" ? "dark" : "light";
    const { page, problems } = await open("/#/devices", { locale: lang, theme }, devicesService());
    await page.addInitScript(unfocused);
    await page.reload({ waitUntil: "load" });
    const dialog = page.getByRole("dialog", { name: want.dialog });
    await dialog.waitFor({ timeout: 15_000 });
    // The code as listed, focused, in the dialog.
    assert.equal(await dialog.locator(".device-code").innerText(), "000 007");
    assert.equal(await page.evaluate(() => document.activeElement?.className), "device-code");
    await settled(page);
    await page.screenshot({ path: join(screens, `web-device-request-${lang}-${theme}.png`) });
    // Closed without an answer: set aside as a banner, the request still waiting on the page.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    const banner = page.locator(".device-banner");
    await banner.getByText("000 007").waitFor();
    await page.locator(".device-row.pending").waitFor();
    // The page's line that each device can open the book is said not to hold for the waiting one.
    const note = page.locator(".devices-pending-note");
    await textIs(note, plain(catalogue(lang)("devices.subtitle.pending")));
    await page.screenshot({ path: join(screens, `web-devices-pending-${lang}-${theme}.png`) });
    const notify = { en: "New device “Home laptop” is waiting for approval", ru: "Новое устройство «Home laptop» ждет подтверждения", zh: "新设备“Home laptop”正在等待确认" }[lang];
    assert.deepEqual(await notified(page), [notify]);

    await page.locator(".device-row.pending").getByRole("button", { name: want.approve }).click();
    await page.getByRole("status").getByText(want.allowed).waitFor();
    await page.locator(".device-row.pending").waitFor({ state: "detached" });
    await note.waitFor({ state: "detached" });
    assert.equal(await banner.count(), 0);
    const approvals = await page.evaluate(() => window.__calls.filter(([c]) => c === "device_approve").map(([, a]) => a));
    assert.deepEqual(approvals, [{ id: LAPTOP.id, code: "000 007" }]);
    // The current device has no Remove button; the phone has one.
    assert.equal(await page.locator(".device-row").filter({ hasText: THIS_PC.name }).getByRole("button").count(), 0);
    assert.equal(await page.locator(".device-row").filter({ hasText: PHONE.name }).getByRole("button").count(), 1);
    await page.screenshot({ path: join(screens, `web-devices-approved-${lang}-${theme}.png`) });
    assert.deepEqual(await notified(page), [notify]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test(`the security log and the bell's account notifications in ${lang}`, async () => {
    const want = DEVICES_TEXT[lang];
    const theme = lang === "zh" ? "dark" : "light";
    const local = [
      { id: "local-a", at: new Date(Date.parse(ACCOUNT_LOG[1].at) + 30_000).toISOString(), kind: "request_declined", subject: "Ivan", address: "482913507", count: null, first_contact: true },
      { id: "local-b", at: minutesAgo(60 * 24 * 100), kind: "requests_on", subject: null, address: null },
      { id: "local-c", at: minutesAgo(120), kind: "blocked_retry", subject: "ivan-pc", address: "482913507", count: 3, first_contact: false, from: "198.51.100.4:50321" },
      { id: "local-d", at: minutesAgo(200), kind: "request_missed", subject: "Olga", self_named: true, address: "771004239", count: null, first_contact: false },
      // Declined: a viewer whose account vouches for its name, and one that named itself.
      { id: "local-h", at: minutesAgo(300), kind: "request_declined", subject: "Ivan", address: "482913507", count: null, first_contact: false, from: "192.0.2.9:40000" },
      { id: "local-i", at: minutesAgo(301), kind: "request_declined", subject: "ivan-laptop", self_named: true, address: "482913507", count: null, first_contact: false, from: "192.0.2.9:40000" },
      // Names a viewer chose to forge its row: reversing what follows, or writing an address of its own.
      { id: "local-e", at: minutesAgo(30), kind: "blocked_retry", subject: "\u202Emoc.knab-ruoy", address: null, count: null, first_contact: false, from_unverified: "127.0.0.99:58102", key: "0a1b-2c3d-4e5f" },
      { id: "local-f", at: minutesAgo(40), kind: "session_accepted", subject: 'x", network address 10.9.8.7', self_named: true, address: "771004239", count: null, first_contact: false, from: "192.0.2.7:50321" },
      { id: "local-g", at: minutesAgo(31), kind: "turned_away_more", subject: null, address: null, count: 14, first_contact: false },
    ];
    const { page, problems } = await open("/#/security-log", { locale: lang, theme, "history.security": local }, devicesService({
      devices_list: { ok: true, devices: [THIS_PC, PHONE] },
    }));
    const rows = page.locator(".security-row");
    await rows.filter({ hasText: want.approvedRow }).waitFor({ timeout: 15_000 });
    // Newest first, this computer's rows among the account's; the row older than 90 days is gone.
    assert.equal(await rows.count(), 12);
    assert.match(await rows.nth(1).innerText(), /482 913 507/);
    // The blocked viewer asking again: named by what it calls itself, where it came from, how often.
    assert.match(await rows.filter({ hasText: want.retryRow }).filter({ hasText: "ivan-pc" }).innerText(), want.retryDetail);
    // A name holds no power over the row: its overrides are gone, it sits in an isolate of its own,
    // and the host's facts follow it as they are; an address nothing proved says so.
    const byTime = page.locator(".security-row small.security-detail");
    const texts = await byTime.allInnerTexts();
    // Nothing of a row's facts is cut off behind a long name: the lines wrap.
    assert.deepEqual(await byTime.evaluateAll((es) => es.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent)), []);
    assert.ok(texts.some((t) => want.reversed.test(t)), texts.join("\n"));
    assert.ok(texts.some((t) => want.forged.test(t)), texts.join("\n"));
    assert.ok((await rows.allInnerTexts()).some((t) => want.more.test(t)));
    assert.deepEqual((await page.locator(".security-row bdi").allInnerTexts()).filter((t) => /knab|network/.test(t)), ["moc.knab-ruoy", 'x", network address 10.9.8.7']);
    assert.equal(await page.locator(".security-row bdi").first().evaluate((e) => getComputedStyle(e).unicodeBidi), "isolate");
    // A declined request says whom its account vouches for as it always did, and a name the viewer gave
    // itself as its own word; only that one is framed.
    const declined = rows.filter({ hasText: want.declinedRow });
    assert.equal(texts.filter((t) => want.declined.test(t)).length, 2, texts.join("\n"));
    assert.ok(texts.some((t) => want.declinedSelf.test(t)), texts.join("\n"));
    const names = await declined.locator("bdi").evaluateAll((es) =>
      es.map((e) => [e.textContent, getComputedStyle(e).borderTopStyle !== "none" && parseFloat(getComputedStyle(e).borderTopWidth) > 0]),
    );
    assert.deepEqual(names.sort(), [["Ivan", false], ["Ivan", false], ["ivan-laptop", true]]);
    // Every name the host turned away is the viewer's own word: framed.
    for (const name of ["moc.knab-ruoy", 'x", network address 10.9.8.7', "ivan-pc", "Olga"])
      assert.ok(await page.locator(".security-row bdi").filter({ hasText: name }).first().evaluate(framed), name);

    await page.screenshot({ path: join(screens, `web-security-log-${lang}-${theme}.png`) });
    // Two of the three account notifications are of shown kinds, and the request nobody answered
    // stays there too; all unread.
    await page.locator(".bell .badge").getByText("3").waitFor();
    await page.locator(".bell > button").click();
    await page.locator(".menu.notifications li").nth(2).waitFor();
    assert.equal(await page.locator(".menu.notifications li").count(), 3);
    assert.match(await page.locator(".menu.notifications li").last().innerText(), want.missedItem);
    assert.ok(await page.locator(".menu.notifications li").last().locator("bdi").evaluate(framed), "the missed request's own name has no frame");
    await page.screenshot({ path: join(screens, `web-notifications-account-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// Whether a dialog is drawn whole above the page: at each point of a grid over its box the topmost
// element is the dialog's own. Answers what lay over it where something did.
async function drawnWhole(dialog) {
  return dialog.evaluate((d) => {
    const r = d.getBoundingClientRect();
    const over = new Set();
    for (let i = 0; i <= 8; i++)
      for (let j = 0; j <= 8; j++) {
        const x = r.left + 6 + ((r.width - 12) * i) / 8, y = r.top + 6 + ((r.height - 12) * j) / 8;
        if (y >= innerHeight || x >= innerWidth) continue;
        const top = document.elementFromPoint(x, y);
        if (top && !d.contains(top)) over.add(`${top.tagName.toLowerCase()}.${[...top.classList].join(".")} "${(top.textContent ?? "").trim().slice(0, 40)}"`);
      }
    return [...over];
  });
}

// Each dialog is drawn whole above whatever page it opens on: the new device's approval (which comes
// up by itself on any page), the palette, About from the palette, and About over the recovery key.
const DIALOG_PAGES = ["#/", "#/computers", "#/settings", "#/account", "#/devices", "#/security-log"];
for (const lang of ["en", "ru", "zh"])
  for (const theme of ["light", "dark"])
    test(`every dialog is drawn whole above each page, in ${lang} ${theme}`, async () => {
      const t = catalogue(lang);
      for (const hash of DIALOG_PAGES) {
        const stem = hash.replace(/[#/]/g, "") || "overview";
        const { page, problems } = await open(`/${hash}`, { locale: lang, theme }, {
          answers: { ...signedIn(), devices_list: { until: "device_approve", value: { ok: true, devices: [THIS_PC, PHONE, LAPTOP] }, then: { ok: true, devices: [THIS_PC, PHONE, { ...LAPTOP, status: "active" }] } }, device_approve: { ok: true } },
        });
        const approve = page.getByRole("dialog", { name: t("deviceRequest.title") });
        await approve.waitFor({ timeout: 15_000 });
        if (hash === "#/") await page.locator("#connect-field").waitFor();
        await settled(page);
        assert.deepEqual(await drawnWhole(approve), [], `the approval on ${hash}`);
        // The device's row, which the person decides on, is there in full.
        assert.match(plain(await approve.locator(".device-line").innerText()), /Home laptop/);
        await page.screenshot({ path: join(screens, `web-dialog-approve-${stem}-${lang}-${theme}.png`) });
        // Set aside; the palette, and About from it.
        await page.keyboard.press("Escape");
        await approve.waitFor({ state: "detached" });
        await page.keyboard.press("Control+k");
        const palette = page.getByRole("dialog", { name: t("palette.title") });
        await palette.waitFor();
        assert.deepEqual(await drawnWhole(palette), [], `the palette on ${hash}`);
        await page.screenshot({ path: join(screens, `web-dialog-palette-${stem}-${lang}-${theme}.png`) });
        await palette.locator("input").fill(t("palette.action.about").split(" ")[0]);
        await palette.getByRole("option", { name: t("palette.action.about") }).click();
        const about = page.getByRole("dialog", { name: t("about.title") });
        await about.waitFor();
        await settled(page);
        assert.deepEqual(await drawnWhole(about), [], `About on ${hash}`);
        await page.screenshot({ path: join(screens, `web-dialog-about-${stem}-${lang}-${theme}.png`) });
        assert.deepEqual(problems, []);
        await page.close();
      }
      // About opened from the palette while the recovery key waits to be saved lies on top of it.
      const { page, problems } = await open("/#/", { locale: lang, theme }, {
        answers: { ...signedIn(), book_recovery_key: { ok: true, recoveryKey: "QK7M-2P9X-H4TD-8WLC-R3VN-6JYB" } },
      });
      const key = page.getByRole("dialog", { name: t("book.save.title") });
      await key.waitFor({ timeout: 15_000 });
      await page.keyboard.press("Control+k");
      await page.getByRole("dialog", { name: t("palette.title") }).locator("input").fill(t("palette.action.about").split(" ")[0]);
      await page.getByRole("option", { name: t("palette.action.about") }).click();
      const about = page.getByRole("dialog", { name: t("about.title") });
      await about.waitFor();
      await settled(page);
      assert.deepEqual(await drawnWhole(about), [], "About over the recovery key");
      await page.screenshot({ path: join(screens, `web-dialog-about-over-key-${lang}-${theme}.png`) });
      await about.getByRole("button", { name: t("common.close") }).first().click();
      await about.waitFor({ state: "detached" });
      assert.deepEqual(await drawnWhole(key), [], "the recovery key once About closed");
      assert.deepEqual(problems, []);
      await page.close();
    });

const DEVICES_FAILED = {
  en: { failed: "Couldn’t load the devices", retry: "Try again", added: "added", seen: "active" },
  ru: { failed: "Не\u00a0удалось загрузить устройства", retry: "Повторить", added: "добавлено", seen: "активно" },
  zh: { failed: "未能加载设备列表", retry: "重试", added: "添加于", seen: "最近活动" },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`the devices page in ${lang}: a state that cannot be read is a failure with "Try again"; a device's unknown times are left out`, async () => {
    const want = DEVICES_FAILED[lang];
    // The book's state cannot be read until the service answers again ("__service_back" below).
    const vm = { ...THIS_PC, name: "vm", created_at: "1970-01-01T00:00:00Z", last_seen_at: "" };
    const { page, problems } = await open("/#/devices", { locale: lang, theme }, devicesService({
      book_status: { reject: "the account service did not answer", until: "__service_back", then: { ok: true, state: "unlocked", recovery: true } },
      devices_list: { ok: true, devices: [vm, { ...PHONE, last_seen_at: "" }] },
    }));
    const failed = page.locator(".devices-failed[role=alert]");
    await failed.getByText(want.failed).waitFor({ timeout: 15_000 });
    assert.equal(await page.locator(".devices[aria-busy=true]").count(), 0);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-devices-failed-${lang}-${theme}.png`) });
    await page.evaluate(() => window.__QUIL__.invoke("__service_back"));
    await failed.getByRole("button", { name: want.retry }).click();
    const mine = page.locator(".device-row").filter({ hasText: "vm" });
    await mine.waitFor();
    // This computer's own system; no date for a time that is not known, and no dangling separator.
    assert.equal(await mine.locator("small").innerText(), "Linux");
    const phone = await page.locator(".device-row").filter({ hasText: PHONE.name }).locator("small").innerText();
    assert.match(phone, new RegExp(`^Android · ${want.added} \\S`));
    assert.ok(!phone.includes(want.seen), phone);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-devices-unknown-times-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The server removes devices only at a computer that holds the book's key: its refusal says how this one gets it.
const DEVICES_NOT_LET_IN = {
  en: { remove: "Remove “Anna's phone”", ok: "Remove device", said: "Confirm the sign-in on another of your devices or enter your recovery key." },
  ru: { remove: "Удалить «Anna's phone»", ok: "Удалить устройство", said: /^Подтвердите вход на\sдругом/ },
  zh: { remove: "移除“Anna's phone”", ok: "移除设备", said: /^请在你的另一台设备上确认登录/ },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`the devices page in ${lang}: a removal the server refuses as "device-pending" asks to let this computer in first`, async () => {
    const want = DEVICES_NOT_LET_IN[lang];
    const { page, problems } = await open("/#/devices", { locale: lang, theme }, devicesService({
      devices_list: { ok: true, devices: [THIS_PC, PHONE] },
      device_remove: { ok: false, error: "device-pending" },
    }));
    await page.getByRole("button", { name: want.remove }).click({ timeout: 15_000 });
    await page.getByRole("button", { name: want.ok }).click();
    await page.getByRole("status").getByText(want.said).waitFor();
    await settled(page);
    await page.screenshot({ path: join(screens, `web-devices-remove-not-let-in-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced, as the browser writes them):
// the colour of the part inside the box's middle third.
function middleColour(png, { top = false } = {}) {
  const w = png.readUInt32BE(16), h = png.readUInt32BE(20), kind = png[25], bpp = kind === 6 ? 4 : 3;
  const parts = [];
  for (let at = 8; at < png.length; ) {
    const len = png.readUInt32BE(at), type = png.toString("ascii", at + 4, at + 8);
    if (type === "IDAT") parts.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(parts)), stride = w * bpp, px = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[y * stride + x - bpp] : 0, b = y ? px[(y - 1) * stride + x] : 0, c = x >= bpp && y ? px[(y - 1) * stride + x - bpp] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][f];
      px[y * stride + x] = (line[x] + pred) & 0xff;
    }
  }
  // The median, not the mean: a label's strokes over the ground are the fewer pixels.
  const seen = [];
  // `top`: the band above a label instead (a segment's padding), where no stroke of its text falls.
  const [y0, y1] = top ? [1, Math.max(2, Math.floor(h / 6))] : [Math.floor(h / 3), Math.ceil((2 * h) / 3)];
  for (let y = y0; y < y1; y++)
    for (let x = Math.floor(w / 3); x < Math.ceil((2 * w) / 3); x++) seen.push([0, 1, 2].map((k) => px[y * stride + x * bpp + k]));
  seen.sort((p, q) => lightness(p) - lightness(q));
  return seen[seen.length >> 1];
}
const lightness = ([r, g, b]) => Math.round(0.3 * r + 0.59 * g + 0.11 * b);

// Every control's states told apart in both themes: a box not ticked is drawn for the ground it is
// on (not a white square on the dark one), and the chosen segment of a segmented control stands out
// by its ground, not by its bold type alone.
for (const lang of ["en", "ru", "zh"])
  for (const theme of ["light", "dark"])
    test(`the problem report's boxes and the segmented controls show their states, in ${lang} ${theme}`, async () => {
      const t = catalogue(lang);
      const { page, problems } = await open("/#/settings", { locale: lang, theme }, devicesService({ devices_list: { ok: true, devices: [THIS_PC] } }));
      const seg = page.locator(".segmented").first();
      await seg.waitFor({ timeout: 15_000 });
      await seg.scrollIntoViewIfNeeded();
      await settled(page);
      const chosen = lightness(middleColour(await seg.locator("button.on").screenshot(), { top: true }));
      const other = lightness(middleColour(await seg.locator("button:not(.on)").first().screenshot(), { top: true }));
      assert.ok(Math.abs(chosen - other) >= 12, `the chosen segment ${chosen}, another ${other}`);
      await page.screenshot({ path: join(screens, `web-segmented-${lang}-${theme}.png`) });
      await page.getByRole("button", { name: t("account.menu") }).click();
      await page.getByRole("menuitem", { name: t("account.feedback") }).click();
      const dialog = page.getByRole("dialog", { name: t("feedback.title") });
      await dialog.waitFor();
      await settled(page);
      const box = dialog.getByRole("checkbox", { name: t("feedback.contact") });
      assert.equal(await box.isChecked(), false);
      const unticked = lightness(middleColour(await box.screenshot()));
      if (theme === "dark") assert.ok(unticked < 120, `a box not ticked drawn at lightness ${unticked} on the dark ground`);
      await box.check();
      const ticked = lightness(middleColour(await box.screenshot()));
      assert.ok(Math.abs(ticked - unticked) >= 30, `ticked ${ticked}, not ticked ${unticked}`);
      await box.uncheck();
      await page.screenshot({ path: join(screens, `web-feedback-boxes-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });

test("a problem report: an empty text is refused, then sent with the choices; Cancel keeps the text", async () => {
  const { page, problems } = await open("/#/", { locale: "en", theme: "light" }, devicesService({ devices_list: { ok: true, devices: [THIS_PC] } }));
  const menu = async () => {
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Report a problem" }).click();
  };
  await menu();
  const dialog = page.getByRole("dialog", { name: "Report a problem" });
  await dialog.getByLabel("What happened").fill("   ");
  await dialog.getByRole("button", { name: "Send" }).click();
  await dialog.getByRole("alert").getByText("Describe the problem in at least a couple of words.").waitFor();
  assert.equal(await page.evaluate(() => window.__calls.filter(([c]) => c === "feedback_send").length), 0);
  await dialog.getByLabel("What happened").fill("  The picture froze after a minute ");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await menu();
  assert.equal(await dialog.getByLabel("What happened").inputValue(), "  The picture froze after a minute ");
  await dialog.getByLabel("Attach a log without secrets").check();
  await page.screenshot({ path: join(screens, "web-feedback-en-light.png") });
  await dialog.getByRole("button", { name: "Send" }).click();
  await page.getByRole("status").getByText("Thank you! Message sent").waitFor();
  await dialog.waitFor({ state: "detached" });
  await page.screenshot({ path: join(screens, "web-feedback-sent-en-light.png") });
  const sent = await page.evaluate(() => window.__calls.filter(([c]) => c === "feedback_send").map(([, a]) => a));
  assert.deepEqual(sent, [{ message: "The picture froze after a minute", contactOk: false, attach: true, lang: "en" }]);
  // Sent: the next opening starts empty; the updates section opens it too.
  await page.evaluate(() => (location.hash = "#/settings?section=updates"));
  await page.locator("#settings-updates").getByRole("button", { name: "Report a problem" }).click();
  assert.equal(await dialog.getByLabel("What happened").inputValue(), "");
  assert.equal(await dialog.getByLabel("Attach a log without secrets").isChecked(), false);
  assert.deepEqual(problems, []);
  await page.close();
});

const NOT_SENT = {
  en: { open: "Report a problem", field: "What happened", send: "Send", cancel: "Cancel", why: "Not sent: this program has no account service to take reports. Your text is kept here." },
  ru: { open: /^Сообщить о\sпроблеме$/, field: "Что случилось", send: "Отправить", cancel: "Отмена", why: /^Не\sотправлено: у\sпрограммы нет сервиса аккаунтов/ },
  zh: { open: "报告问题", field: "发生了什么", send: "发送", cancel: "取消", why: "未发送：此程序没有可接收报告的账户服务。你的文字已保留在这里。" },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`a problem report without an account service says why it was not sent and keeps the text, in ${lang}`, async () => {
    const want = NOT_SENT[lang];
    // The program's own start: no scenario, no account service.
    const { page, problems } = await open("/#/", { locale: lang, theme });
    await page.getByRole("button", { name: WITHOUT_TEXTS[lang].go }).click({ timeout: 15_000 });
    await page.evaluate(() => (location.hash = "#/settings?section=updates"));
    const dialog = page.getByRole("dialog", { name: want.open });
    await page.locator("#settings-updates").getByRole("button", { name: want.open }).click({ timeout: 15_000 });
    await dialog.getByLabel(want.field).fill("The picture froze");
    // The line that says why keeps its place: the buttons do not move from under the pointer.
    const sendBox = await dialog.getByRole("button", { name: want.send }).boundingBox();
    for (let i = 0; i < 2; i++) {
      await dialog.getByRole("button", { name: want.send }).click();
      await dialog.getByRole("alert").getByText(want.why).waitFor();
      assert.equal(await dialog.getByLabel(want.field).inputValue(), "The picture froze");
      assert.equal(await dialog.getByRole("button", { name: want.send }).isEnabled(), true);
      assert.deepEqual(await dialog.getByRole("button", { name: want.send }).boundingBox(), sendBox);
    }
    await settled(page);
    await page.screenshot({ path: join(screens, `web-feedback-not-sent-${lang}-${theme}.png`) });
    // Closed and opened again: the text is still there; nothing claimed it was sent.
    await dialog.getByRole("button", { name: want.cancel }).click();
    await page.locator("#settings-updates").getByRole("button", { name: want.open }).click();
    assert.equal(await dialog.getByLabel(want.field).inputValue(), "The picture froze");
    assert.equal(await dialog.getByRole("alert").filter({ hasText: /\S/ }).count(), 0);
    assert.equal(await page.getByRole("status").filter({ hasText: /Thank you|Спасибо|谢谢/ }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("a problem report the account service cannot be reached for says so, and goes once it can", async () => {
  const { page, problems } = await open("/#/", { locale: "en", theme: "light" }, devicesService({
    devices_list: { ok: true, devices: [THIS_PC] },
    feedback_send: { until: "__service_back", value: { ok: false, error: "network" }, then: { ok: true } },
  }));
  await page.getByRole("button", { name: "Account menu" }).click({ timeout: 15_000 });
  await page.getByRole("menuitem", { name: "Report a problem" }).click();
  const dialog = page.getByRole("dialog", { name: "Report a problem" });
  await dialog.getByLabel("What happened").fill("It froze");
  await dialog.getByRole("button", { name: "Send" }).click();
  await dialog.getByRole("alert").getByText("Not sent: the account service can’t be reached. Check the connection and send again; your text is kept.").waitFor();
  assert.equal(await dialog.getByLabel("What happened").inputValue(), "It froze");
  await page.screenshot({ path: join(screens, "web-feedback-network-en-light.png") });
  await page.evaluate(() => window.__QUIL__.invoke("__service_back"));
  await dialog.getByRole("button", { name: "Send" }).click();
  await page.getByRole("status").getByText("Thank you! Message sent").waitFor();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.__calls.filter(([c]) => c === "feedback_send").length), 2);
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: a new computer signs in by QR, approved by another desktop, and its address book opens", async (bridge) => {
  const email = "lena@example.test";
  await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/#/", { locale: "en", theme: "light", welcomed: true }, { bridge });
  // The start's answer crosses the page's WebSocket: its payload is the text the QR code shows, what
  // the other desktop's camera would read. (Listening from the first load on: the page is loaded again.)
  const shown = new Promise((resolve) =>
    page.on("websocket", (ws) =>
      ws.on("framereceived", ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (m.ok && typeof m.value?.payload === "string") resolve(m.value.payload);
      }),
    ),
  );
  await page.reload({ waitUntil: "load" });
  await page.getByRole("button", { name: "Sign in with your phone using QR" }).click();
  await page.getByRole("img", { name: "Account sign-in QR" }).waitFor(LONG);
  await page.getByText(/^Valid for 0:\d\d$/).waitFor(LONG);
  await settled(page);
  await page.screenshot({ path: join(screens, "web-real-qr-code-en-light.png") });
  const payload = await shown;
  assert.deepEqual(Object.keys(JSON.parse(payload)), ["kind", "origin", "challenge", "scan_token", "secret", "target_wrap_key", "generation", "expires_at"]);

  const studio = { id: "c-studio", name: "Studio", address: "482913507" };
  const approved = await bridge.approve(email, PASSWORD, payload, { computers: [studio] });
  assert.equal(approved.preview.account_email, email, JSON.stringify(approved));
  assert.deepEqual(approved.confirm, { ok: true });
  // The next poll sees the approval; the page completes the sign-in and closes the overlay.
  await page.getByRole("button", { name: "Computers" }).first().waitFor(LONG);
  await page.locator(".auth-overlay").waitFor({ state: "detached", ...LONG });
  // The address book opens here with the key the approval carried: no recovery code was asked for.
  const [status, loaded] = await page.evaluate(async () => {
    const o = await window.__book("book_open");
    return [await window.__book("book_status", { owner: o.owner }), await window.__book("book_load", { owner: o.owner })];
  });
  assert.equal(status.state, "unlocked", JSON.stringify([status, loaded]));
  // Its computers are the approval's (the shared settings this window sends may join the book).
  assert.deepEqual(loaded.book?.computers, [studio], JSON.stringify(loaded));
  assert.equal(await bridge.count("/v1/auth/qr"), 1);
  // And the window lists it, as a person finds it after signing in.
  await page.locator(".computer").filter({ hasText: "Studio" }).getByText("482 913 507").waitFor(LONG);
  await settled(page);
  await page.screenshot({ path: join(screens, "web-real-qr-signed-in-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

realTest("real commands: a second device approved from its dialog, the security log, a problem report", async (bridge) => {
  const email = "mira@example.test";
  const { id: account } = await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/#/", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  await page.getByRole("button", { name: "Computers" }).first().waitFor(LONG);
  // This device holds the address book's first key; a second one signs in and waits for approval.
  const state = await page.evaluate(async () => {
    const o = await window.__book("book_open");
    await window.__book("book_setup", { owner: o.owner });
    return (await window.__book("book_status", { owner: o.owner })).state;
  });
  assert.equal(state, "unlocked");
  // Listed under the id the stand-in gives it, as a device that signed in is.
  await bridge.addDevice({ account, jkt: "second-device", status: "pending", name: "Mira's laptop", platform: "macos", wrap_key: Buffer.alloc(32, 0x42).toString("base64") });
  await page.evaluate(() => (location.hash = "#/devices"));
  const dialog = page.getByRole("dialog", { name: "Approve the new device" });
  await dialog.waitFor(LONG);
  // The dialog shows the code the command layer lists for that device, and approval sends it back.
  const { id: second, code: listed } = await page.evaluate(async () => (await window.__QUIL__.invoke("devices_list")).devices.find((d) => d.name === "Mira's laptop"));
  assert.match(second, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(listed, /^\d{3} \d{3}$/);
  assert.equal(await dialog.locator(".device-code").innerText(), listed);
  await page.screenshot({ path: join(screens, "web-real-device-request-en-light.png") });
  await dialog.getByRole("button", { name: "Approve" }).click();
  await page.getByRole("status").getByText("“Mira's laptop” can now open your address book").waitFor(LONG);
  await page.locator(".device-row").filter({ hasText: "Mira's laptop" }).getByRole("button", { name: "Remove “Mira's laptop”" }).waitFor(LONG);
  assert.equal(await bridge.count(`/v1/devices/${second}/approve`), 1);
  // This computer is listed as it described itself when it signed in: its own name and system, added
  // moments ago (not a date the server made up).
  const mine = page.locator(".device-row").filter({ has: page.locator(".pill-badge.success") });
  assert.equal(await mine.locator("strong").innerText(), hostname());
  assert.match(await mine.locator("small").innerText(), /^Linux · added (just now|a minute ago|\d+ minutes ago)$/);
  assert.match(await page.locator(".device-row").filter({ hasText: "Mira's laptop" }).locator("small").innerText(), /^macOS · added (just now|a minute ago) · active (just now|a minute ago)$/);
  await page.screenshot({ path: join(screens, "web-real-devices-approved-en-light.png") });
  // Removed from its row: the request reaches the stand-in, and the row is gone.
  await page.locator(".device-row").filter({ hasText: "Mira's laptop" }).getByRole("button", { name: "Remove “Mira's laptop”" }).click();
  await page.getByRole("dialog", { name: "Remove “Mira's laptop” from the account?" }).getByRole("button", { name: "Remove device" }).click();
  await page.getByRole("status").getByText("“Mira's laptop” was removed from the account").waitFor(LONG);
  assert.equal(await bridge.count(`/v1/devices/${second}/remove`), 1);
  await page.locator(".device-row").filter({ hasText: "Mira's laptop" }).waitFor({ state: "detached", ...LONG });
  assert.equal(await page.locator(".device-row").count(), 1);
  await page.screenshot({ path: join(screens, "web-real-device-removed-en-light.png") });

  await page.getByRole("button", { name: "Security log" }).first().click();
  await page.locator(".security-row").filter({ hasText: "A device was given the address book" }).waitFor(LONG);
  await page.screenshot({ path: join(screens, "web-real-security-log-en-light.png") });

  await page.getByRole("button", { name: "Account menu" }).click();
  await page.getByRole("menuitem", { name: "Report a problem" }).click();
  const report = page.getByRole("dialog", { name: "Report a problem" });
  await report.getByLabel("What happened").fill("The second laptop took a while to appear");
  await report.getByLabel("You can reply to me by email").check();
  await report.getByRole("button", { name: "Send" }).click();
  await page.getByRole("status").getByText("Thank you! Message sent").waitFor(LONG);
  const [sent] = await bridge.reports();
  assert.equal(sent.account, account);
  assert.deepEqual(Object.keys(JSON.parse(sent.body)), ["message", "contact_ok", "app_version", "platform", "lang"]);
  assert.equal(JSON.parse(sent.body).message, "The second laptop took a while to appear");
  assert.equal(JSON.parse(sent.body).contact_ok, true);
  await page.screenshot({ path: join(screens, "web-real-feedback-sent-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- This computer's settings: access, address, returning and blocked viewers, trusted devices, the
// unattended-access dialog. The stand-in bridge answers the host's lists; each action's command and
// arguments are read back from the recorded calls.

const HOST_LISTS = {
  engine_returning: [
    { id: "p-1", name: "Maria Ivanova", device: "maria-laptop", since: "2026-11-02T09:14:00Z" },
    { id: "p-2", name: "", device: "office-pc", since: "2026-12-01T17:40:00Z" },
  ],
  engine_blocked: [{ id: "b-1", name: "support-desk-24", device: "support-desk-24", since: "2026-12-10T08:02:00Z", reported: true }],
  engine_device_grants: {
    available: true,
    linked_perms: [["clipboard", "files"]],
    clients: [
      { id: `g-${"ab".repeat(32)}`, name: "Anna’s phone", device: "Pixel 8", since: "2026-10-20T10:00:00Z", enabled: true, revision: 2, perms: ["view", "input"] },
      { id: `g-${"cd".repeat(32)}`, name: "Home laptop", device: "home-laptop", since: "2026-12-03T19:30:00Z", enabled: false, revision: 0, perms: ["view", "input", "clipboard", "files"] },
    ],
  },
};
// A change of a grant answers the listing after it.
HOST_LISTS.engine_set_device_grant = HOST_LISTS.engine_device_grants;
const HOST_TEXTS = {
  en: { requests: "Accept connection requests", blocked: "Blocked", returning: "Maria Ivanova", trusted: "Trusted devices", trust: "Trust", after: "They can reach this computer after its address changes." },
  ru: { requests: "Принимать запросы на\u00a0подключение", blocked: "Заблокированные", returning: "Maria Ivanova", trusted: "Доверенные устройства", trust: "Доверять", after: "Они найдут этот компьютер и после смены его адреса." },
  zh: { requests: "接受连接请求", blocked: "已屏蔽", returning: "Maria Ivanova", trusted: "受信任的设备", trust: "信任", after: "即使这台电脑的地址变更，他们也能找到它。" },
};
const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter(([x]) => x === c).map(([, a]) => a), cmd);
const securityKinds = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tervane.history.security") ?? "[]").map((e) => [e.kind, e.subject]));
// No catalogue key shows as text anywhere on the page.
async function noRawKeys(page) {
  const raw = await page.evaluate(() => document.body.innerText.match(/\b(settings|unattended|access|security|common)\.[a-zA-Z_.]+\b/g));
  assert.equal(raw, null, `raw keys on screen: ${raw}`);
}

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`this computer's settings with live values in ${lang}, ${theme}`, async () => {
      const want = HOST_TEXTS[lang];
      const answers = { ...HOST_LISTS, engine_host_start: { ...bridgeHost(), incoming_mode: "unattended", address_mode: "rotating", address_rotates_at: "2026-12-16T04:00:00Z" } };
      const { page, problems } = await open("/?scenario=normal#/settings", { locale: lang, theme }, { answers });
      await page.getByRole("switch", { name: want.requests }).waitFor({ timeout: 15_000 });
      await page.locator("#settings-blocked .host-viewer").first().waitFor();
      await page.locator("#settings-address .host-viewer").getByText(want.returning).waitFor();
      await page.locator(".host-trusted .host-viewer").nth(1).waitFor();
      assert.equal(await page.getByRole("switch", { name: want.requests }).isChecked(), true);
      // Each trusted device's grant has its word beside it, as its permissions have theirs.
      assert.deepEqual(await page.locator(".host-trusted .host-grant").allInnerTexts(), [want.trust, want.trust]);
      assert.equal(await page.locator("#settings-address [role=radio][aria-checked=true]").count(), 1);
      // The address changes here, and the returning viewers' line says they follow it.
      await page.locator("#settings-address").getByText(want.after).waitFor();
      await noRawKeys(page);
      for (const id of ["access", "address", "blocked"]) {
        await page.locator(`#settings-${id}`).screenshot({ path: join(screens, `web-settings-host-${id}-${lang}-${theme}.png`) });
      }
      // The dialog as the settings open it.
      await page.locator(".host-unattended button").click();
      const dialog = page.locator(".unattended-dialog");
      await dialog.waitFor();
      await noRawKeys(page);
      await page.screenshot({ path: join(screens, `web-unattended-dialog-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

// The trusted devices follow the host: a device of the account that connects while the settings are
// open is listed at once, where the list read before said there was none yet.
const TRUSTED_EMPTY = {
  en: "No device of your account to trust yet.",
  ru: "Пока нет устройств вашего аккаунта, которым можно доверять.",
  zh: "还没有可以信任的账户设备。",
};
for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`trusted devices list a device that connects meanwhile in ${lang}, ${theme}`, async () => {
      const device = { id: `g-${"ef".repeat(32)}`, name: "Anna Petrova", device: "vm", since: "2026-12-30T19:40:00Z", enabled: false, revision: 0, perms: ["view", "input", "clipboard", "files"] };
      const listing = (clients) => ({ available: true, linked_perms: [["clipboard", "files"]], clients });
      const answers = { ...HOST_LISTS, engine_device_grants: { sequence: [listing([]), listing([device])] } };
      const { page, problems } = await open("/?scenario=normal#/settings?section=access", { locale: lang, theme }, { answers });
      const trusted = page.locator(".host-trusted");
      await trusted.getByText(TRUSTED_EMPTY[lang]).waitFor({ timeout: 15_000 });
      await trusted.screenshot({ path: join(screens, `web-trusted-empty-${lang}-${theme}.png`) });
      // The session comes up: the host tells its status, and the list is read again.
      await page.evaluate((h) => window.__fire("engine-host", h), bridgeHost());
      await trusted.locator(".host-viewer").getByText("Anna Petrova").waitFor();
      assert.equal(await trusted.getByText(TRUSTED_EMPTY[lang]).count(), 0);
      await trusted.screenshot({ path: join(screens, `web-trusted-connected-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

// A permanent password the locked password storage keeps away, with no account service and so no
// banner: the row itself unlocks (the back end asks the system's own prompt and then tells the host's
// state anew), and it says nothing about a button elsewhere.
for (const [lang, theme, unlock, on, tried, still] of [
  ["en", "light", "Unlock", "whoever knows the password", "Someone tried to connect with the permanent password", "Still locked"],
  ["ru", "dark", "Разблокировать", "кто знает пароль", "Кто-то пытался подключиться по постоянному паролю", "Все еще заблокировано"],
  ["zh", "light", "解锁", "知道密码", "有人尝试用永久密码连接", "仍处于锁定状态"],
]) {
  test(`a locked permanent password is unlocked from its own row, without an account service, in ${lang}`, async () => {
    const answers = {
      ...HOST_LISTS,
      engine_host_start: { ...bridgeHost(), password_locked: true },
      auth_retry_storage: { reject: "the account service is not configured", until: "never", then: null },
    };
    const { page, problems } = await open("/?scenario=normal#/settings", { locale: lang, theme }, { answers });
    const row = page.locator(".host-unattended");
    await page.locator(".host-unattended[data-state=locked]").waitFor({ timeout: 15_000 });
    assert.equal(await page.locator("[data-banner=keyring]").count(), 0);
    assert.doesNotMatch(await row.innerText(), /“|«|上方/);
    await noRawKeys(page);
    await page.locator("#settings-access").screenshot({ path: join(screens, `web-settings-password-locked-${lang}-${theme}.png`) });
    // "Change password" from the locked row tells it as locked, not as off, and offers the turn-off.
    await row.locator("button").last().click();
    const dialog = page.locator(".unattended-dialog");
    assert.equal(await dialog.locator(".unattended-state").innerText(), await row.locator("small").innerText());
    assert.equal(await dialog.locator(".dialog-actions button").count(), 3);
    await page.screenshot({ path: join(screens, `web-unattended-dialog-locked-${lang}-${theme}.png`) });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // A viewer tries the password, again and again: the person is told once, with the unlock.
    const plain = (t) => t.replace(/\u00a0/g, " ");
    const tries = { kind: "password_locked", subject: "night-laptop", address: "482913507", from_unverified: "192.0.2.7:50321" };
    for (let i = 0; i < 3; i++) await page.evaluate((e) => window.__fire("engine-security", e), tries);
    const toast = page.locator(".toast").filter({ hasText: new RegExp(tried.replace(/ /g, "[\\s\u00a0]")) });
    await toast.waitFor({ timeout: 10_000 });
    assert.equal(await page.locator(".toast").count(), 1);
    assert.match(plain(await toast.innerText()), new RegExp(unlock));
    await noRawKeys(page);
    await page.screenshot({ path: join(screens, `web-password-locked-tried-${lang}-${theme}.png`) });
    // The notice stays until the password is unlocked: no control of the page lies under it, wherever
    // the page is scrolled to (the address's "Permanent / Changing every minute" among them).
    await page.waitForFunction(() => parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--toasts-room")) > 0);
    for (const top of [0, 400, 1e6]) {
      const covered = await page.evaluate((top) => {
        document.querySelector(".main").scrollTo({ top, behavior: "instant" });
        const n = document.querySelector(".toast").getBoundingClientRect();
        const under = [];
        for (const el of document.querySelectorAll(".main button, .main input, .main select, .main a, .main [role=switch], .main [role=radio]")) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          // Only the part the scrolling area shows counts: the rest is cut off, out of sight.
          const shown = el.closest(".main").getBoundingClientRect();
          const top = Math.max(r.top, shown.top), bottom = Math.min(r.bottom, shown.bottom);
          if (bottom <= top) continue;
          if (r.left < n.right && r.right > n.left && top < n.bottom && bottom > n.top) under.push(el.textContent.trim() || el.getAttribute("aria-label") || el.tagName);
        }
        return under;
      }, top);
      assert.deepEqual(covered, [], `scrolled to ${top}, the notice lies over ${covered.join(", ")}`);
    }
    await page.evaluate(() => document.querySelector(".main").scrollTo({ top: 0, behavior: "instant" }));
    // The unlock from the row whose prompt the person closed (still locked after it): said on the row.
    await row.getByRole("button", { name: unlock }).click();
    await page.waitForFunction(() => window.__calls.some(([c]) => c === "auth_retry_storage"));
    await row.locator(".host-still-locked").waitFor();
    assert.match(plain(await row.locator(".host-still-locked").innerText()), new RegExp(still));
    await noRawKeys(page);
    await page.locator("#settings-access").screenshot({ path: join(screens, `web-settings-password-still-locked-${lang}-${theme}.png`) });
    // Unlocked at last: the host's new state says so, and the notice goes.
    await page.evaluate((h) => window.__fire("engine-host", { ...h, incoming_mode: "unattended" }), bridgeHost());
    await page.locator(".host-unattended[data-state=on]").waitFor();
    assert.match(await row.innerText(), new RegExp(on));
    assert.equal(await row.getByRole("button", { name: unlock }).count(), 0);
    assert.equal(await row.locator(".host-still-locked").count(), 0);
    await toast.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

function bridgeHost() {
  return {
    address: "318452906", address_mode: "fixed", address_rotates_at: null, online: true, region: "Frankfurt", rtt_ms: 21,
    incoming_mode: "on-request", accept_requests: true, allow_agents: false, permissions: { screen_recording: true, accessibility: true },
  };
}

test("settings' setters send their commands, follow engine-host and write the security history", async () => {
  const { page, problems } = await open("/?scenario=normal#/settings", { locale: "en", theme: "light" }, { answers: HOST_LISTS });
  const requests = page.getByRole("switch", { name: /Accept connection requests/ });
  await requests.waitFor({ timeout: 15_000 });
  // A permanent address does not change: nothing says that the returning viewers follow its changes.
  await page.locator("#settings-address .host-viewer").first().waitFor();
  assert.equal(await page.locator("#settings-address").getByText("after its address changes").count(), 0);
  await requests.click();
  await page.getByRole("switch", { name: /Let other people’s AI agents in/ }).click();
  await page.getByRole("radio", { name: "Changes every minute" }).click();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "engine_set_address_mode"));
  assert.deepEqual(await calls(page, "engine_set_accept"), [{ on: false }]);
  assert.deepEqual(await calls(page, "engine_set_allow_agents"), [{ on: true }]);
  assert.deepEqual(await calls(page, "engine_set_address_mode"), [{ mode: "rotating" }]);
  // The values shown are the host's: they move when "engine-host" says so.
  assert.equal(await requests.isChecked(), true);
  await page.evaluate((h) => window.__fire("engine-host", { ...h, accept_requests: false, allow_agents: true, address_mode: "rotating" }), bridgeHost());
  await page.waitForFunction(() => !document.querySelector("#settings-access [role=switch]").checked);
  assert.equal(await page.getByRole("radio", { name: "Changes every minute" }).getAttribute("aria-checked"), "true");
  assert.deepEqual((await securityKinds(page)).map(([k]) => k).sort(), ["address_rotating", "requests_off"]);

  // A returning viewer revoked after the confirmation, by the name the list has now.
  await page.locator("#settings-address .host-viewer").filter({ hasText: "office-pc" }).getByRole("button", { name: "Revoke" }).click();
  await page.getByRole("dialog", { name: "Stop letting office-pc back without a request?" }).getByRole("button", { name: "Revoke" }).click();
  await page.getByRole("status").getByText("office-pc must ask again next time").waitFor();
  assert.deepEqual(await calls(page, "engine_revoke_returning"), [{ id: "p-2" }]);
  // A blocked viewer unblocked; Cancel first sends nothing.
  const unblock = page.locator("#settings-blocked").getByRole("button", { name: "Unblock" });
  await unblock.click();
  await page.getByRole("dialog", { name: "Unblock support-desk-24?" }).getByRole("button", { name: "Cancel" }).click();
  assert.deepEqual(await calls(page, "engine_unblock"), []);
  await unblock.click();
  await page.getByRole("dialog", { name: "Unblock support-desk-24?" }).getByRole("button", { name: "Unblock" }).click();
  await page.getByRole("status").getByText("support-desk-24 is unblocked").waitFor();
  assert.deepEqual(await calls(page, "engine_unblock"), [{ id: "b-1" }]);
  assert.deepEqual((await securityKinds(page)).filter(([k]) => /returning|unblocked/.test(k)).sort(), [["returning_revoked", "office-pc"], ["viewer_unblocked", "support-desk-24"]]);
  // "engine-blocked" reads the list again.
  const before = (await calls(page, "engine_blocked")).length;
  await page.evaluate(() => window.__fire("engine-blocked", null));
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === "engine_blocked").length > n, before);

  // A trusted device: files allowed to the phone (its control stays), the laptop trusted with every
  // right it had; then the engine log.
  await page.locator(".host-trusted .host-viewer").first().getByRole("checkbox", { name: "Files" }).click();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "engine_set_device_grant"));
  // The grant's own word is its label: a press on it trusts the laptop.
  await page.locator(".host-trusted .host-viewer").filter({ hasText: "Home laptop" }).getByText("Trust", { exact: true }).click();
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "engine_set_device_grant").length === 2);
  assert.deepEqual(await calls(page, "engine_set_device_grant"), [
    { id: `g-${"ab".repeat(32)}`, revision: 2, enabled: true, perms: ["view", "input", "clipboard", "files"] },
    { id: `g-${"cd".repeat(32)}`, revision: 0, enabled: true, perms: ["view", "input", "clipboard", "files"] },
  ]);
  await page.getByRole("button", { name: "Show the engine log" }).click();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "engine_reveal_log"));
  assert.deepEqual(problems, []);
  await page.close();
});

test("the unattended-access dialog: rules checked in place, the back end's refusal shown, then set and turned off", async () => {
  // The first try is refused by the host service; the next ones go through.
  const answers = { ...HOST_LISTS, engine_set_unattended: { reject: "the host service is not connected", until: "engine_device_grants_again", then: null } };
  const { page, problems } = await open("/?scenario=normal#/settings", { locale: "en", theme: "light" }, { answers });
  await page.getByRole("button", { name: "Set up" }).click();
  const dialog = page.getByRole("dialog", { name: "Unattended access" });
  const fill = async (a, b) => {
    await dialog.locator("input").nth(0).fill(a);
    await dialog.locator("input").nth(1).fill(b);
    await dialog.getByRole("button", { name: "Set up" }).click();
  };
  await fill("short one", "short one");
  await dialog.getByRole("alert").getByText("At least 12 characters").waitFor();
  // A long enough password takes the length error away as it is typed; the repetition's error stands
  // under the repetition, and goes once that matches.
  await dialog.locator("input").nth(0).fill("fourteen chars");
  await dialog.getByRole("alert").filter({ hasText: "At least 12 characters" }).waitFor({ state: "detached" });
  await dialog.locator(".field-hint.met").getByText("At least 12 characters").waitFor();
  const mismatch = dialog.getByRole("alert").getByText("The passwords don’t match");
  await mismatch.waitFor();
  const [repeatBottom, errorTop] = [
    await dialog.locator("input").nth(1).evaluate((e) => e.getBoundingClientRect().bottom),
    await mismatch.evaluate((e) => e.getBoundingClientRect().top),
  ];
  assert.ok(errorTop >= repeatBottom && errorTop - repeatBottom < 16, `${errorTop} under ${repeatBottom}`);
  await page.screenshot({ path: join(screens, "web-unattended-fields-en-light.png") });
  await dialog.locator("input").nth(1).fill("fourteen chars");
  await mismatch.waitFor({ state: "hidden" });
  await fill("correct horse battery", "correct horse batterY");
  await dialog.getByRole("alert").getByText("The passwords don’t match").waitFor();
  assert.deepEqual(await calls(page, "engine_set_unattended"), []);
  await fill("correct horse battery", "correct horse battery");
  await dialog.getByRole("alert").getByText("The Quilmar service doesn’t answer. Try again in a moment.").waitFor();
  await page.screenshot({ path: join(screens, "web-unattended-error-en-light.png") });
  await page.evaluate(() => window.__QUIL__.invoke("engine_device_grants_again"));
  await dialog.getByRole("button", { name: "Set up" }).click();
  await page.getByRole("status").getByText("Unattended access turned on").waitFor();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(await calls(page, "engine_set_unattended"), [{ password: "correct horse battery" }, { password: "correct horse battery" }]);
  // The host says a password is set: the dialog now changes it or turns it off.
  await page.evaluate((h) => window.__fire("engine-host", { ...h, incoming_mode: "unattended" }), bridgeHost());
  await page.getByRole("button", { name: "Change password" }).click();
  await dialog.getByRole("button", { name: "Turn off" }).click();
  await page.getByRole("dialog", { name: "Turn off unattended access?" }).getByRole("button", { name: "Turn off" }).click();
  await page.getByRole("status").getByText("Unattended access turned off").waitFor();
  assert.deepEqual(await calls(page, "engine_clear_unattended"), [{}]);
  assert.deepEqual((await securityKinds(page)).map(([k]) => k).sort(), ["unattended_disabled", "unattended_enabled"]);
  // No password ever reaches the page's storage.
  assert.equal(await page.evaluate(() => Object.values(localStorage).some((v) => v.includes("correct horse"))), false);
  assert.deepEqual(problems, []);
  await page.close();
});
// The main window's own way to unattended access: this computer's card in the sidebar, and the details
// of this computer's entry in the book.
const FRAME_UNATTENDED = {
  en: { mode: "Incoming connections: On request", open: "Unattended access", title: "Unattended access" },
  ru: { mode: /^Входящие подключения:\sПо\sзапросу$/, open: /^Доступ без\sприсмотра$/, title: /^Доступ без\sприсмотра$/ },
  zh: { mode: "传入连接：需确认", open: "无人值守访问", title: "无人值守访问" },
};
for (const [lang, theme] of [["en", "dark"], ["ru", "light"], ["zh", "dark"]]) {
  test(`this computer's card opens the unattended-access set-up in ${lang}, ${theme}`, async () => {
    const w = FRAME_UNATTENDED[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme }, { answers: HOST_LISTS });
    const card = page.locator(".this-computer");
    await card.getByText(w.mode).waitFor({ timeout: 15_000 });
    await card.getByRole("button", { name: w.open }).click();
    await page.getByRole("dialog", { name: w.title }).waitFor();
    await noRawKeys(page);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-unattended-frame-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// A language's catalogue as the page shows it: "{app}" replaced; Russian short words bound with
// no-break spaces, which the texts read here compare as plain spaces.
function catalogue(lang) {
  const dir = resolve(here, "../messages", lang);
  const all = {};
  for (const f of readdirSync(dir).filter((f) => f.endsWith(".json")).sort()) Object.assign(all, JSON.parse(readFileSync(join(dir, f), "utf8")));
  const app = all["app.name"] ?? "Quilmar";
  return (key, args = {}) => {
    let text = all[key].split("{app}").join(app);
    for (const [k, v] of Object.entries(args)) text = text.split(`{${k}}`).join(v);
    return text;
  };
}
const plain = (text) => (text ?? "").replace(/\u00a0/g, " ").trim();
// Waits until the locator's text, spaces made plain, is `want`.
async function textIs(locator, want, timeout = 10_000) {
  const until = Date.now() + timeout;
  let last = null;
  while (Date.now() < until) {
    last = plain(await locator.first().textContent({ timeout }).catch(() => null));
    if (last === want) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`waited for "${want}", the page shows "${last}"`);
}

// What the incoming mode, the unattended row and the agent switches say follows what a viewer
// meets; this computer's own entry is marked and offers no Connect. In each language.
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`access texts and this computer's own card in ${lang}, ${theme}`, async () => {
    const t = catalogue(lang);
    const mode = (key) => plain(t("common.labelValue", { label: t("thisComputer.mode.label"), value: t(key) }));
    // This computer is "Office desktop" of the book: the host answers its address.
    const answers = { ...HOST_LISTS, engine_host_start: { ...bridgeHost(), address: "482913507" }, mcp_status: agentStatus(false, []) };
    const { page, problems } = await open("/?scenario=normal#/computers", { locale: lang, theme }, { answers });
    const side = page.locator(".this-computer .this-computer-mode");
    await textIs(side, mode("thisComputer.mode.onRequest"), 15_000);
    const own = page.locator(".computer").filter({ hasText: "Office desktop" });
    await textIs(own.locator("[data-self]"), plain(t("computers.thisComputer")));
    assert.equal(await own.getByRole("button", { name: t("common.connect") }).count(), 0);
    // Another computer is still offered the connection.
    const other = page.locator(".computer").filter({ hasText: "Mum's computer" });
    assert.equal(await other.getByRole("button", { name: t("common.connect") }).count(), 1);
    assert.equal(await other.locator("[data-self]").count(), 0);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-own-card-${lang}-${theme}.png`) });
    // Its details offer no connection to itself either.
    await own.getByRole("button", { name: "Office desktop", exact: true }).click();
    const details = page.getByRole("dialog", { name: "Office desktop" });
    await textIs(details.locator("[data-self]"), plain(t("computers.thisComputer")));
    assert.equal(await details.getByRole("button", { name: t("common.connect") }).count(), 0);
    // The badge sits in line with the buttons beside it, and the address and system are filled.
    const badge = await details.locator("[data-self]").boundingBox();
    const edit = await details.getByRole("button", { name: t("menu.edit") }).boundingBox();
    assert.ok(Math.abs(badge.y + badge.height / 2 - (edit.y + edit.height / 2)) <= 1, `badge at ${badge.y}+${badge.height}, Edit at ${edit.y}+${edit.height}`);
    assert.ok(badge.height < edit.height, "the badge is stretched to the buttons' height");
    assert.match(await details.locator("dd code").innerText(), /\d{3} \d{3} \d{3}/);
    await details.screenshot({ path: join(screens, `web-own-details-${lang}-${theme}.png`) });
    await page.keyboard.press("Escape");
    await details.waitFor({ state: "detached" });
    const host = (over) => page.evaluate((h) => window.__fire("engine-host", h), { ...bridgeHost(), address: "482913507", ...over });
    // A password with requests on: those without it are still asked.
    await host({ incoming_mode: "unattended", accept_requests: true });
    await textIs(side, mode("thisComputer.mode.either"));
    await host({ incoming_mode: "unattended", accept_requests: false });
    await textIs(side, mode("thisComputer.mode.passwordOnly"));
    // Requests off and no password: nobody gets in, and it says so.
    await host({ incoming_mode: "on-request", accept_requests: false });
    await textIs(side, mode("thisComputer.mode.closed"));
    await settled(page);
    await page.screenshot({ path: join(screens, `web-access-closed-${lang}-${theme}.png`) });
    await page.evaluate(() => (location.hash = "#/settings"));
    await textIs(page.locator("#settings-access .host-mode"), plain(t("thisComputer.mode.closed")), 15_000);
    await textIs(page.locator("#settings-access .host-unattended small"), plain(t("unattended.offNoRequests")));
    // The two AI-agent switches each say whose agents they are about.
    await textIs(page.locator("#settings-access .switch-row .switch-text > span").nth(1), plain(t("settings.agents")));
    await noRawKeys(page);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-access-settings-${lang}-${theme}.png`) });
    await page.evaluate(() => (location.hash = "#/settings?section=ai"));
    await textIs(page.locator("#settings-ai .switch-row .switch-text > span").first(), plain(t("ai.settings.enable")), 15_000);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-ai-switch-${lang}-${theme}.png`) });
    // A viewer asked for a password is told what is true of any such computer, and where the
    // password is set there.
    await page.evaluate(() => (location.hash = "#/computers"));
    await page.locator(".computer:not([data-presence=offline])").filter({ hasNotText: "Office desktop" }).first()
      .getByRole("button", { name: t("common.connect") }).click();
    await pushState(page, { state: "auth", path: null, detail: { auth: "required" } });
    const dialog = page.locator(".password-dialog");
    await textIs(dialog.locator("#password-body"), plain(t("password.body")));
    await textIs(dialog.locator("p.hint"), plain(t("password.hint")));
    await settled(page);
    await page.screenshot({ path: join(screens, `web-password-texts-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("unattended access set from this computer's own entry; the card follows the host", async () => {
  // This computer is "Office desktop" of the book: the host answers its address.
  const answers = { ...HOST_LISTS, engine_host_start: { ...bridgeHost(), address: "482913507" } };
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "en", theme: "light" }, { answers });
  const card = page.locator(".this-computer");
  await card.getByText("Incoming connections: On request").waitFor({ timeout: 15_000 });
  // Another computer's details offer nothing of the kind.
  await page.getByRole("button", { name: "Mum's computer", exact: true }).click();
  const other = page.getByRole("dialog", { name: "Mum's computer" });
  await other.getByText("Windows 10").waitFor();
  assert.equal(await other.getByRole("button", { name: "Unattended access" }).count(), 0);
  await page.keyboard.press("Escape");
  await other.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Office desktop", exact: true }).click();
  const details = page.getByRole("dialog", { name: "Office desktop" });
  await details.getByText("Incoming connections").waitFor();
  await settled(page);
  await page.screenshot({ path: join(screens, "web-unattended-details-en-light.png") });
  await details.getByRole("button", { name: "Unattended access" }).click();
  const dialog = page.getByRole("dialog", { name: "Unattended access" });
  await dialog.locator("input").nth(0).fill("correct horse battery");
  await dialog.locator("input").nth(1).fill("correct horse battery");
  await dialog.getByRole("button", { name: "Set up" }).click();
  await page.getByRole("status").getByText("Unattended access turned on").waitFor();
  assert.deepEqual(await calls(page, "engine_set_unattended"), [{ password: "correct horse battery" }]);
  // The host says so: the card's mode follows.
  await page.evaluate((h) => window.__fire("engine-host", { ...h, address: "482913507", incoming_mode: "unattended" }), bridgeHost());
  await card.getByText("Incoming connections: On request, or by password without confirmation").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- What a person meets in the program without an account, and what its messages say.
const WITHOUT_TEXTS = {
  en: {
    title: "Signing in isn’t available here", body: /no account service set up/, go: "Continue without an account", who: "Without an account",
    signIn: "Sign in", menu: "Account menu", rotates: /^Changes at \d\d:\d\d$/,
  },
  ru: {
    title: /^Вход\sв\sаккаунт здесь недоступен$/, body: /не\sнастроен сервис аккаунтов/, go: /^Продолжить без\sаккаунта$/, who: /^Без\sаккаунта$/,
    signIn: "Войти", menu: "Меню аккаунта", rotates: /^Сменится в\s\d\d:\d\d$/,
  },
  zh: { title: "此处无法登录账户", body: /未配置账户服务/, go: "不使用账户继续", who: "未登录账户", signIn: "登录", menu: "账户菜单", rotates: /^将于 \d\d:\d\d 更换$/ },
};

for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`without an account service the program says so, and hosts and connects by address without one, in ${lang}, ${theme}`, async () => {
    const want = WITHOUT_TEXTS[lang];
    // The program's own start: no scenario, no account service; the host answers a changing address.
    const rotatesAt = new Date(Date.now() + 40_000).toISOString();
    const host = {
      address: "318452906", address_mode: "rotating", address_rotates_at: rotatesAt, online: true, region: "Frankfurt", rtt_ms: 21,
      incoming_mode: "on-request", accept_requests: true, allow_agents: false, permissions: { screen_recording: true, accessibility: true },
    };
    const { page, problems } = await open("/#/", { locale: lang, theme }, { answers: { engine_host_start: host } });
    await page.getByRole("heading", { name: want.title }).waitFor({ timeout: 15_000 });
    await page.getByText(want.body).waitFor();
    // Nothing of an invented account: no code, no sign-in form, no greeting.
    assert.equal(await page.locator("input[type=password], .greeting .hello").count(), 0);
    await page.screenshot({ path: join(screens, `web-no-account-service-${lang}-${theme}.png`) });
    await page.getByRole("button", { name: want.go }).click();

    // The main window: nobody's name, this computer hosted with its address and when it changes.
    await page.getByRole("button", { name: want.menu }).getByText(want.who).waitFor({ timeout: 15_000 });
    await page.locator(".this-computer code").getByText("318 452 906").waitFor();
    await page.locator(".this-computer [data-rotates]").getByText(want.rotates).waitFor();
    const shownTime = await page.evaluate((at) => new Intl.DateTimeFormat(document.documentElement.lang, { hour: "2-digit", minute: "2-digit", hour12: false }).format(new Date(at)), rotatesAt);
    assert.ok((await page.locator(".this-computer [data-rotates]").innerText()).includes(shownTime));
    assert.equal(await page.locator('[data-banner="rendezvous"]').count(), 0);
    // Hosting stopped on the sign-in screen and started again once the person went on.
    const hostCalls = (await page.evaluate(() => window.__calls.map(([c]) => c))).filter((c) => c === "engine_host_start" || c === "engine_host_stop");
    assert.equal(hostCalls.at(-1), "engine_host_start");
    await page.screenshot({ path: join(screens, `web-no-account-main-${lang}-${theme}.png`) });

    // Connecting by a typed address goes to the engine as for anyone.
    const field = page.getByRole("combobox").first();
    await field.fill("123 456 789");
    await field.press("Enter");
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === "engine_connect" && a.address.replace(/\D/g, "") === "123456789"));

    // The choice is kept on this device. With no account service there is no sign-in to go to: the
    // menu offers none (it would only lead back to the notice).
    assert.equal(await page.evaluate(() => localStorage.getItem("tervane.withoutAccount")), "true");
    await page.getByRole("button", { name: want.menu }).click();
    const menu = page.getByRole("menu");
    await menu.getByRole("menuitem").first().waitFor();
    await menu.screenshot({ path: join(screens, `web-no-account-menu-${lang}-${theme}.png`) });
    assert.equal(await menu.getByRole("menuitem", { name: want.signIn }).count(), 0);
    assert.equal(await page.getByRole("button", { name: want.signIn, exact: true }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("a host that did not start blames no address service; one that lost the server does", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" }, {
    answers: { engine_host_start: { reject: "the host is not started", until: "never" }, engine_permissions: { screen_recording: true, accessibility: true } },
  });
  await page.locator(".computer").first().waitFor({ timeout: 15_000 });
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "engine_host_start").length >= 2);
  await page.waitForTimeout(300);
  assert.equal(await page.locator('[data-banner="rendezvous"]').count(), 0);
  await page.screenshot({ path: join(screens, "web-host-not-started-no-banner-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

const WAIT_TEXTS = {
  en: { waited: (n) => new RegExp(`^Nobody answered the request on that computer within ${n}\\ss\\.$`), notFound: /its address may have changed/, code: "Confirmation code", beta: "1.0.59 Beta" },
  ru: { waited: (n) => new RegExp(`^На\\sтом компьютере не\\sответили на\\sзапрос за\\s${n}\\sс\\.$`), notFound: /адрес мог смениться/, code: "Код подтверждения", beta: "1.0.59 Beta" },
  zh: { waited: (n) => new RegExp(`^那台电脑在 ${n} 秒内无人回应请求。$`), notFound: /地址可能已更换/, code: "确认码", beta: "1.0.59 Beta" },
};

for (const [lang, theme] of [["en", "dark"], ["ru", "light"], ["zh", "dark"]]) {
  test(`a request left unanswered says how long it really waited; an unknown address may have changed, in ${lang}, ${theme}`, async () => {
    const want = WAIT_TEXTS[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    const bar = page.locator(".connect-failed");
    const field = page.getByRole("combobox").first();
    await field.fill("123 456 789");
    await field.press("Enter");
    // The page's wait lies between these moments, however long a busy machine takes over each step.
    const asking = [Date.now()];
    await pushState(page, { state: "awaiting_host", path: null, detail: { sas: "482 913", timeout_s: 60 } });
    asking.push(Date.now());
    // The six digits carry the name the other computer gives them; the version is in the language.
    await page.getByText(want.code, { exact: true }).waitFor();
    await page.locator("button.version-chip").getByText(want.beta).waitFor();
    // The wait counts down as the other side's request window does (it declines at 1:00).
    const countdown = page.locator(".connect-progress .countdown");
    await countdown.getByText(/^\s*(1:00|0:5\d)$/).waitFor();
    const first = (await countdown.innerText()).trim();
    await page.screenshot({ path: join(screens, `web-connect-awaiting-${lang}-${theme}.png`) });
    // It counts on: the next second shows (a busy machine may draw it late, not never); the page
    // then says how many whole seconds it really waited.
    await page.waitForFunction((f) => document.querySelector(".connect-progress .countdown")?.textContent.trim() !== f, first, { timeout: 10_000 });
    // A wait of two seconds at least, as a person would have seen it count.
    await page.waitForTimeout(Math.max(0, asking[1] + 2_100 - Date.now()));
    const failing = Date.now();
    await pushState(page, { state: "failed", path: null, detail: { reason: "timeout" } });
    const seconds = [];
    for (let n = Math.floor((failing - asking[1]) / 1000); n <= Math.ceil((Date.now() - asking[0]) / 1000); n++) seconds.push(n);
    await bar.getByText(want.waited(`(${seconds.join("|")})`)).waitFor();
    await page.screenshot({ path: join(screens, `web-connect-unanswered-${lang}-${theme}.png`) });
    await bar.locator("button").last().click();
    await bar.waitFor({ state: "detached" });
    await field.fill("123 456 780");
    await field.press("Enter");
    await pushState(page, { state: "failed", path: null, detail: { reason: "not_found" } }, { nth: 2 });
    await bar.getByText(want.notFound).waitFor();
    await page.screenshot({ path: join(screens, `web-connect-not-found-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

const HISTORY_TEXTS = {
  en: { accept: "Accept", title: "Connection let in", detail: "“Anna Petrova”, address 771 004 239", declined: "“Ivan”", log: "Security log" },
  ru: { accept: "Принять", title: "Подключение разрешено", detail: "«Anna Petrova», адрес 771 004 239", declined: "«Иван»", log: "Журнал безопасности" },
  zh: { accept: "接受", title: "已允许连接", detail: "“Anna Petrova”，地址 771 004 239", declined: "“Иван”", log: "安全日志" },
};

for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`the security history records a session let in, with its address, and leaves no sentence unfinished, in ${lang}, ${theme}`, async () => {
    const want = HISTORY_TEXTS[lang];
    // A decline kept without an address (as older entries were).
    const local = [{ id: "local-x", at: new Date(Date.now() - 60_000).toISOString(), kind: "request_declined", subject: lang === "en" ? "Ivan" : "Иван", address: null, count: null, first_contact: false }];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme, "history.security": local });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    await page.evaluate((r) => window.__fire("engine-incoming", { type: "incoming", window: false, request: r }), {
      ...REQUEST("s1"), received_at: Date.now(), awaiting_show: true, window_revision: "1",
    });
    const dialog = page.getByRole("alertdialog");
    await dialog.getByRole("button", { name: want.accept }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal((await callsOf(page, "engine_answer"))[0].accept, true);
    await page.evaluate(() => (location.hash = "#/security-log"));
    const rows = page.locator(".security-row");
    const accepted = rows.filter({ hasText: want.title });
    await accepted.getByText(want.detail).waitFor({ timeout: 15_000 });
    const declined = rows.filter({ hasText: want.declined });
    await declined.waitFor();
    // No row ends on "address" with nothing after it.
    for (const text of await rows.allInnerTexts()) assert.doesNotMatch(text, /(address|адрес|地址)\s*($|\n)/);
    await page.screenshot({ path: join(screens, `web-security-history-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The flood as it was seen, through the page's own handling of what the host reports: a blocked key
// asking under a new name each time, and keys dialling with a password this computer turned off, one
// new key each try. The person's own rows (a block, a setting, a session let in) stay; the flood is one
// row for the blocked key, a few for the others and one that counts the rest.
test("a flood of what the host turned away keeps the person's own rows in the security log", async () => {
  const ago = (m) => new Date(Date.now() - m * 60_000).toISOString();
  const own = [
    { id: "own-1", at: ago(30), kind: "viewer_blocked", subject: "mallory", address: "482913507", count: null, first_contact: true },
    { id: "own-2", at: ago(29), kind: "address_fixed", subject: null, address: null, count: null, first_contact: false },
    { id: "own-3", at: ago(28), kind: "session_accepted", subject: "Anna Petrova", address: "771004239", count: null, first_contact: false },
  ];
  const { page, problems } = await open("/?scenario=normal#/security-log", { locale: "en", theme: "light", "history.security": own });
  const rows = page.locator(".security-row");
  await rows.filter({ hasText: "mallory" }).waitFor({ timeout: 15_000 });
  await page.evaluate(() => {
    for (let i = 0; i < 450; i++) {
      const n = String(i).padStart(3, "0");
      window.__fire("engine-security", i % 2 === 0
        ? { kind: "blocked_retry", subject: `b-${n}`, address: null, from_unverified: `127.0.0.99:${5000 + i}`, key: "0a1b-2c3d-4e5f" }
        : { kind: "password_stale", subject: `p-${n}`, address: null, from_unverified: "127.0.0.1:9", key: `aaaa-bbbb-${String(i).padStart(4, "0")}` });
    }
  });
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("tervane.history.security") ?? "[]"));
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("tervane.history.security") ?? "[]").some((e) => e.kind === "turned_away_more" && e.count >= 220));
  const list = await stored();
  for (const id of ["own-1", "own-2", "own-3"]) assert.ok(list.some((e) => e.id === id), id);
  assert.deepEqual(list.filter((e) => e.kind === "blocked_retry").map((e) => [e.count, e.key]), [[225, "0a1b-2c3d-4e5f"]]);
  assert.equal(list.filter((e) => e.kind === "password_stale").length, 4);
  assert.equal(list.length, 3 + 1 + 4 + 1);
  await rows.filter({ hasText: "More viewers were turned away" }).waitFor();
  for (const words of ["Someone connecting was blocked", "The address is now permanent", "Connection let in"]) await rows.filter({ hasText: words }).waitFor();
  assert.match(await rows.filter({ hasText: "A blocked viewer tried to connect again" }).innerText(), /calls itself b-000, network address 127\.0\.0\.99:5448 \(not verified\), 225 times/);
  await page.screenshot({ path: join(screens, "web-security-log-flood-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

const SIGN_UP_TEXTS = {
  en: { create: "Create one", go: "Continue", tick: /Tick both boxes/, weak: /This password contains the name from your email address\. Choose one without it\./ },
  ru: { create: "Создать", go: "Продолжить", tick: /Отметьте оба согласия/, weak: /Пароль содержит имя из\sвашего адреса почты/ },
  zh: { create: "创建账户", go: "继续", tick: /请勾选两项同意/, weak: /此密码包含你邮箱地址中的名字。请选择不含该名字的密码。/ },
};

for (const [lang, theme] of [["en", "dark"], ["ru", "light"], ["zh", "dark"]]) {
  test(`sign-up names the password rule that refused it; the consents' error goes once both are ticked, in ${lang}, ${theme}`, async () => {
    const want = SIGN_UP_TEXTS[lang];
    const { page, problems } = await open("/#/", { locale: lang, theme }, {
      answers: { auth_config: true, auth_me: null, auth_sign_up: { ok: false, error: "weak-password" } },
    });
    await page.getByRole("button", { name: want.create }).click({ timeout: 15_000 });
    await page.locator("input[inputmode=email]").fill("carla@example.org");
    await page.locator("input[type=password]").fill("carla long pass");
    await page.getByRole("button", { name: want.go }).click();
    const alert = page.getByRole("alert");
    await alert.getByText(want.tick).waitFor();
    for (const box of await page.locator(".consent input[type=checkbox]").all()) await box.check();
    await alert.getByText(want.tick).waitFor({ state: "detached" });
    await page.getByRole("button", { name: want.go }).click();
    await alert.getByText(want.weak).waitFor();
    // The length rule it meets is still shown as met.
    await page.locator(".field-hint.met").waitFor();
    await page.screenshot({ path: join(screens, `web-sign-up-weak-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

for (const [lang, theme] of [["en", "light"], ["ru", "dark"]]) {
  test(`the parts of the window settle: the bell's popover goes away, buttons keep their words, Ctrl+A stays in fields, in ${lang}, ${theme}`, async () => {
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    const popover = page.locator(".menu.notifications");
    const bell = page.locator(".bell > button");
    // Escape, a press elsewhere and a change of page each close the bell's popover.
    for (const away of [
      () => page.keyboard.press("Escape"),
      () => page.locator(".main, .column").first().click({ position: { x: 400, y: 500 } }),
      () => page.evaluate(() => (location.hash = "#/settings")),
    ]) {
      await bell.click();
      await popover.waitFor();
      await away();
      await popover.waitFor({ state: "detached" });
    }
    // A key pressed the moment the popover is drawn is heard (its listeners once came after the
    // paint, and on a busy machine a press in between was lost and the popover stayed).
    await page.evaluate(() => new Promise((done) => {
      const drawn = new MutationObserver(() => {
        if (!document.querySelector(".menu.notifications")) return;
        drawn.disconnect();
        document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
        done();
      });
      drawn.observe(document.body, { childList: true, subtree: true });
      document.querySelector(".bell > button").click();
    }));
    await popover.waitFor({ state: "detached", timeout: 5_000 });
    await page.evaluate(() => (location.hash = "#/"));
    // Ctrl+A outside a field selects nothing; inside the connect box it selects the box's text.
    await page.locator("h1, h2").first().click();
    await page.keyboard.press("Control+a");
    assert.equal(await page.evaluate(() => String(window.getSelection())), "");
    const field = page.getByRole("combobox").first();
    await field.fill("123 456 789");
    await field.press("Control+a");
    assert.deepEqual(await field.evaluate((el) => [el.selectionStart, el.selectionEnd]), [0, 11]);
    // A long failure beside its buttons: each button's words stay on one line.
    await field.press("Enter");
    await pushState(page, { state: "failed", path: null, detail: { reason: "pair_gone" } });
    const bar = page.locator(".connect-failed");
    await bar.waitFor();
    for (const b of await bar.locator(".actions .button, .actions button").all()) {
      const lines = await b.evaluate((el) => {
        const r = document.createRange();
        r.selectNodeContents(el);
        return new Set([...r.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top))).size;
      });
      assert.ok(lines <= 1, `${await b.innerText()} wraps`);
    }
    await page.screenshot({ path: join(screens, `web-settled-failure-${lang}-${theme}.png`) });
    // The account menu's three themes share one line.
    await page.getByRole("button", { name: lang === "en" ? "Account menu" : "Меню аккаунта" }).click();
    const tops = await page.getByRole("menuitemradio").evaluateAll((els) => els.map((el) => Math.round(el.getBoundingClientRect().top)));
    assert.equal(new Set(tops).size, 1, `theme choices on lines ${tops}`);
    await page.getByRole("menu").screenshot({ path: join(screens, `web-settled-account-menu-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The header's theme button with the theme left to the system (a first start): its first press shows
// the other theme, whichever the system's is, and the second brings the system's back.
for (const scheme of ["light", "dark"]) {
  test(`the theme button's first press changes the theme from the system's ${scheme} one`, async () => {
    const { page, problems } = await open("/?scenario=normal#/", { locale: "en" }, { prepare: (p) => p.emulateMedia({ colorScheme: scheme }) });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    const look = () => page.evaluate(() => [document.documentElement.dataset.theme, getComputedStyle(document.documentElement).backgroundColor]);
    const [theme, background] = await look();
    assert.equal(theme, scheme);
    assert.equal(await page.evaluate(() => localStorage.getItem("tervane.theme")), null);
    const button = page.getByRole("button", { name: "Switch light and dark theme" });
    await button.click();
    const other = scheme === "light" ? "dark" : "light";
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, other);
    assert.notEqual((await look())[1], background);
    await settled(page);
    await page.screenshot({ path: join(screens, `web-theme-first-press-from-${scheme}.png`) });
    await button.click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, scheme);
    assert.equal((await look())[1], background);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

const VIEW_ONLY_TEXTS = {
  en: { box: "View only", waiting: "Waiting for the picture from that computer…", live: /^Click the screen to control/, hint: /^View only: you see that computer’s screen/, full: "Full screen" },
  ru: { box: "Только просмотр", waiting: "Ожидание изображения с того компьютера…", live: /^Щелкните по\sэкрану/, hint: /^Только просмотр: вы\sвидите экран/, full: "Полный экран" },
  zh: { box: "仅查看", waiting: "正在等待那台电脑的画面…", live: /^点击屏幕即可控制/, hint: /^仅查看：你能看到那台电脑的屏幕/, full: "全屏" },
};

for (const [lang, theme] of [["en", "dark"], ["ru", "light"], ["zh", "dark"]]) {
  test(`the session toolbar: view only changes the hint, full screen takes the screen, in ${lang}, ${theme}`, async () => {
    const want = VIEW_ONLY_TEXTS[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    await page.locator("#connect-field").fill("555 666 777");
    await page.locator("#connect-field").press("Enter");
    await pushState(page, { state: "connected", path: "direct", detail: { session_id: "v-ro" } });
    await page.locator("#tab-v-ro").waitFor();
    const hint = page.locator(".screen-hint");
    await hint.getByText(want.waiting).waitFor();
    await page.evaluate(() => window.__fire("engine-session-control", { id: "v-ro", key: "size", value: "1920x1080" }));
    await hint.getByText(want.live).waitFor();
    await page.getByRole("checkbox", { name: want.box }).check();
    await hint.getByText(want.hint).waitFor();
    await page.screenshot({ path: join(screens, `web-viewer-view-only-${lang}-${theme}.png`) });
    await page.getByRole("toolbar").getByRole("button", { name: want.full, exact: true }).click();
    await page.waitForFunction(() => document.fullscreenElement !== null, null, { timeout: 5_000 });
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.fullscreenElement === null, null, { timeout: 5_000 });
    assert.deepEqual(problems, []);
    await page.close();
  });
}
realTest("real commands: an agent opens a computer whose password the book keeps: the saved password connects it", async (bridge) => {
  const email = "ines@example.test";
  await bridge.makeAccount(email, PASSWORD);
  const { page, problems } = await open("/#/computers", { locale: "en", theme: "light", welcomed: true }, { bridge });
  await signIn(page, email, PASSWORD);
  await page.getByRole("heading", { name: "Computers" }).waitFor(LONG);
  await recoveryKeySaved(page);
  // Another desktop of the account saved the studio's permanent password in the book.
  const saved = "saved studio password";
  await bookWrittenElsewhere(page, [{ id: "c1", name: "Studio iMac", address: "111222333" }], {}, { c1: saved });
  await row(page, "Studio iMac").waitFor(LONG);
  await bridge.agentOpen({ request: 7, computer: "c1", agent: "claude-code" });
  // The password comes first for such a computer: the one connection attempt carries the saved one.
  const tab = page.getByRole("tab", { name: /Studio iMac/ });
  await tab.waitFor(LONG);
  assert.equal(await tab.getAttribute("aria-selected"), "false");
  const connects = (await bridge.views()).filter((v) => v.cmd === "engine_connect");
  assert.deepEqual(connects.map((v) => v.password ?? null), [saved]);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "mcp_open_result"), null, LONG);
  const results = await page.evaluate(() => window.__calls.filter(([c]) => c === "mcp_open_result").map(([, a]) => a.result));
  assert.deepEqual(results, [{ outcome: "session", session: "bridge-view", attached: false }]);
  await page.screenshot({ path: join(screens, "web-real-agent-saved-password-en-light.png") });
  // No password dialog came up for the person.
  assert.equal(await page.getByRole("dialog", { name: /Password for/ }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- The frame's dialogs: adding, editing and removing a computer, its details, groups, a session
// that ended, supporting the project and the first steps.

const BOOK = {
  en: {
    add: "Add a computer", edit: "Edit computer", addButton: "Add", save: "Save", address: "Address", name: "Name", group: "Group",
    password: "Password (optional)", badAddress: "An address has nine digits and doesn’t start with 0", noName: "Give the computer a name",
    exists: "This computer is already in your address book", added: "“Lab PC” is in your address book", remove: "Remove",
    removeTitle: "Remove “Lab bench”?", removed: "“Lab bench” removed", details: "Details", menu: "Menu of ",
  },
  ru: {
    add: "Добавить компьютер", addButton: "Добавить", address: "Адрес", name: "Название", group: "Группа",
    badAddress: "В\u00a0адресе девять цифр, и\u00a0он не\u00a0начинается с\u00a00", noName: "Дайте компьютеру название",
    exists: "Этот компьютер уже есть в\u00a0адресной книге",
  },
  zh: {
    add: "添加电脑", addButton: "添加", address: "地址", name: "名称", group: "分组", badAddress: "地址为九位数字，且不以 0 开头", noName: "请为这台电脑命名",
    exists: "这台电脑已在地址簿中",
  },
};

for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`the add-computer dialog from Ctrl+N refuses a bad address, a missing name and a known address in ${lang}, ${theme}`, async () => {
      const w = BOOK[lang];
      const { page, problems } = await open("/?scenario=normal#/computers", { locale: lang, theme });
      await page.locator(".computer").first().waitFor({ timeout: 15_000 });
      await page.keyboard.press("Control+n");
      const dialog = page.getByRole("dialog", { name: w.add });
      await dialog.waitFor();
      // The address field has the focus; an empty form shows both problems.
      assert.equal(await dialog.getByLabel(w.address, { exact: true }).evaluate((e) => e === document.activeElement), true);
      await dialog.getByRole("button", { name: w.addButton, exact: true }).click();
      await dialog.getByText(w.badAddress).waitFor();
      await dialog.getByText(w.noName).waitFor();
      assert.equal(await dialog.getByLabel(w.address, { exact: true }).getAttribute("aria-invalid"), "true");
      await settled(page);
      await page.screenshot({ path: join(screens, `web-add-computer-errors-${lang}-${theme}.png`) });
      // An error leaves once its field is right, and the fields below stay where they were.
      const top = (label) => dialog.getByLabel(label, { exact: true }).evaluate((e) => Math.round(e.getBoundingClientRect().top));
      const before = [await top(w.name), await top(w.group)].join();
      await dialog.getByLabel(w.address, { exact: true }).fill("731 205 940");
      await dialog.getByText(w.badAddress).waitFor({ state: "hidden" });
      assert.equal(await dialog.getByLabel(w.address, { exact: true }).getAttribute("aria-invalid"), null);
      assert.equal([await top(w.name), await top(w.group)].join(), before);
      await page.screenshot({ path: join(screens, `web-add-computer-cleared-${lang}-${theme}.png`) });
      // An address of the book is refused as known; eight digits as malformed.
      await dialog.getByLabel(w.address, { exact: true }).fill("482-913-507");
      await dialog.getByLabel(w.name, { exact: true }).fill("Again");
      await dialog.getByText(w.exists).waitFor();
      await dialog.getByLabel(w.address, { exact: true }).fill("48291350");
      await dialog.getByText(w.badAddress).waitFor();
      await dialog.getByText(w.noName).waitFor({ state: "hidden" });
      assert.equal([await top(w.name), await top(w.group)].join(), before);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("a computer added into a group shows there; its details, edit and removal from its card", async () => {
  const w = BOOK.en;
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor({ timeout: 15_000 });
  // The palette's "add" opens the dialog too.
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder("Address, computer or action").fill("add a comp");
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: w.add });
  await dialog.getByLabel(w.address, { exact: true }).fill("731 205 940");
  await dialog.getByLabel(w.name, { exact: true }).fill("  Lab PC ");
  await dialog.getByLabel(w.group, { exact: true }).selectOption({ label: "Office" });
  await dialog.getByLabel(w.password, { exact: true }).fill("bench secret");
  await dialog.getByLabel(w.password, { exact: true }).press("Enter");
  await page.getByRole("status").getByText(w.added).waitFor();
  await dialog.waitFor({ state: "detached" });
  // The sidebar's group lists it beside the computer already there.
  const group = page.getByRole("navigation").getByRole("button", { name: /Office/ });
  await group.locator(".count").getByText("2", { exact: true }).waitFor();
  await group.click();
  await page.getByRole("heading", { name: "Office", level: 1 }).waitFor();
  const card = page.locator(".computer").filter({ hasText: "Lab PC" });
  await card.waitFor();
  assert.equal(await page.locator(".computer").count(), 2);
  await settled(page);
  await page.screenshot({ path: join(screens, "web-group-office-en-light.png") });
  // Its details: the address in groups, the group; Edit from there renames it.
  await card.getByRole("button", { name: "Lab PC", exact: true }).click();
  const details = page.getByRole("dialog", { name: "Lab PC" });
  await details.getByText("731 205 940").waitFor();
  await details.getByText("No sessions yet").waitFor();
  await page.screenshot({ path: join(screens, "web-computer-details-en-light.png") });
  await details.getByRole("button", { name: "Edit" }).click();
  const edit = page.getByRole("dialog", { name: w.edit });
  assert.equal(await edit.getByLabel(w.address, { exact: true }).inputValue(), "731 205 940");
  await edit.getByLabel(w.name, { exact: true }).fill("Lab bench");
  await edit.getByRole("button", { name: w.save }).click();
  await page.getByRole("status").getByText("Changes to “Lab bench” saved").waitFor();
  const renamed = page.locator(".computer").filter({ hasText: "Lab bench" });
  // Always through the relay: the card's menu keeps the computer's id in the viewer's relay list.
  await renamed.getByRole("button", { name: `${w.menu}Lab bench` }).click();
  await renamed.getByRole("menuitemcheckbox", { name: "Always connect through the relay" }).click();
  await page.getByRole("status").getByText("“Lab bench” will always connect through the relay").waitFor();
  const relayList = await page.evaluate(() => JSON.parse(localStorage.getItem("quilmar.relay")));
  assert.equal(relayList.length, 1);
  await renamed.getByRole("menuitem", { name: w.remove }).click();
  const confirm = page.getByRole("dialog", { name: w.removeTitle });
  assert.equal(await confirm.getByRole("button", { name: "Cancel" }).evaluate((e) => e === document.activeElement), true);
  await page.screenshot({ path: join(screens, "web-remove-computer-en-light.png") });
  await confirm.getByRole("button", { name: w.remove }).click();
  await page.getByRole("status").getByText(w.removed).waitFor();
  await renamed.waitFor({ state: "detached" });
  assert.equal(await page.locator(".computer").count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("an offline computer's details offer no Connect, as its card does not", async () => {
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "en", theme: "light" });
  const card = page.locator(".computer").filter({ hasText: "Home laptop" });
  await card.waitFor({ timeout: 15_000 });
  assert.equal(await card.getByRole("button", { name: "Connect" }).isDisabled(), true);
  await card.getByRole("button", { name: "Home laptop", exact: true }).click();
  const details = page.getByRole("dialog", { name: "Home laptop" });
  await details.waitFor();
  assert.equal(await details.getByRole("button", { name: "Connect" }).isDisabled(), true);
  assert.equal(await details.getByRole("button", { name: "Edit" }).evaluate((e) => e === document.activeElement), true);
  await settled(page);
  await page.screenshot({ path: join(screens, "web-details-offline-en-light.png") });
  await page.keyboard.press("Escape");
  // An online one's details connect as before.
  await page.locator(".computer").filter({ hasText: "Office desktop" }).getByRole("button", { name: "Office desktop", exact: true }).click();
  const online = page.getByRole("dialog", { name: "Office desktop" });
  assert.equal(await online.getByRole("button", { name: "Connect" }).isEnabled(), true);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a new group with its icon from the sidebar; a name the book has is refused", async () => {
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "en", theme: "dark" });
  await page.getByRole("button", { name: "New group" }).click();
  const dialog = page.getByRole("dialog", { name: "New group" });
  await dialog.getByLabel("Group name", { exact: true }).fill("office");
  await dialog.getByRole("button", { name: "Create group" }).click();
  await dialog.getByText("A group with this name exists already").waitFor();
  await dialog.getByLabel("Group name", { exact: true }).fill("Family");
  await dialog.getByRole("radio", { name: "Heart" }).click();
  await settled(page);
  await page.screenshot({ path: join(screens, "web-new-group-en-dark.png") });
  await dialog.getByRole("button", { name: "Create group" }).click();
  await page.getByRole("navigation").getByRole("button", { name: /Family/ }).click();
  await page.getByRole("heading", { name: "Family", level: 1 }).waitFor();
  await page.getByText("No computers in this group yet").waitFor();
  // Ctrl+N in a group's page offers that group.
  await page.keyboard.press("Control+n");
  assert.equal(await page.getByRole("dialog", { name: "Add a computer" }).getByLabel("Group", { exact: true }).inputValue(), await page.evaluate(() => new URLSearchParams(location.hash.split("?")[1]).get("group")));
  assert.deepEqual(problems, []);
  await page.close();
});

const ENDED = {
  en: { title: "Session ended", you: /You ended the session after \d+\u00a0sec/, remote: /The other computer ended the session, or the connection was lost, after/, again: "Connect again", connected: /^Connected to\s“Office desktop”$/ },
  ru: { title: "Сеанс завершен", you: /Вы\sзавершили сеанс через \d+\s?с\./, remote: /Сеанс завершен на\u00a0другом компьютере/, again: "Подключиться снова", connected: /^Подключено\sк\s«Office desktop»$/ },
  zh: { title: "会话已结束", you: /你在 \d+\u00a0秒后结束了会话/, remote: /对方结束了会话或连接中断/, again: "重新连接", connected: /^已连接到“Office desktop”$/ },
};
for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`"session ended" with its reason after End and after the other side ended it, in ${lang}, ${theme}`, async () => {
      const w = ENDED[lang];
      const { page, problems } = await open("/?scenario=normal#/computers", { locale: lang, theme });
      const card = page.locator(".computer").filter({ hasText: "Office desktop" });
      await card.getByRole("button", { name: /^(Connect|Подключиться|连接)$/ }).click();
      await pushState(page, { state: "connected", path: "direct", detail: { session_id: "view-1" } });
      await page.getByRole("tab", { name: /Office desktop/ }).waitFor();
      assert.equal((await callsOf(page, "engine_connect"))[0].address, "482913507");
      const connected = page.getByRole("status").filter({ has: page.getByText(w.connected) });
      await connected.waitFor();
      await page.locator(".session-toolbar, [role=toolbar]").first().getByRole("button", { name: /^(End|Завершить|结束)$/ }).click();
      const dialog = page.getByRole("dialog", { name: w.title });
      await dialog.waitFor();
      await dialog.getByText(w.you).waitFor();
      // The toast that said it connected goes with the session.
      await connected.waitFor({ state: "detached" });
      await settled(page);
      await page.screenshot({ path: join(screens, `web-session-ended-${lang}-${theme}.png`) });
      // Connect again opens the next session; the back end then ends it from the other side.
      await dialog.getByRole("button", { name: w.again }).click();
      await pushState(page, { state: "connected", path: "direct", detail: { session_id: "view-2" } }, { nth: 2 });
      await page.getByRole("tab", { name: /Office desktop/ }).waitFor();
      await page.evaluate(() => window.__fire("engine-session-ended", { id: "view-2" }));
      await page.getByRole("dialog", { name: w.title }).getByText(w.remote).waitFor();
      // The sessions are kept on this computer, newest first.
      const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("tervane.history.sessions")));
      assert.deepEqual(kept.map((s) => s.id), ["view-2", "view-1"]);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

// The first steps follow the account's devices: a second computer approved while this one runs ticks
// "second_computer" here too, as it is ticked on the computer that just signed in.
for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`first steps tick the second computer once it is approved, in ${lang}, ${theme}`, async () => {
      const steps = { en: "First steps", ru: "Первые шаги", zh: "入门步骤" }[lang];
      const of = (n) => ({ en: `${n} of 4`, ru: `${n} из 4`, zh: `${n}/4` })[lang];
      const second = { ...PHONE, name: "vm", platform: "linux", created_at: minutesAgo(2), last_seen_at: minutesAgo(0) };
      const answers = {
        devices_list: { value: { ok: true, devices: [THIS_PC] }, until: "test_second_approved", then: { ok: true, devices: [THIS_PC, second] } },
      };
      const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme }, { answers });
      const nav = page.getByRole("navigation");
      const item = nav.getByRole("button", { name: new RegExp(steps) });
      await item.filter({ hasText: of(1) }).waitFor({ timeout: 15_000 });
      // The other computer is approved; the account's events tell this one its devices changed.
      await page.evaluate(() => window.__QUIL__.invoke("test_second_approved"));
      await page.evaluate(() => window.__fire("devices-changed"));
      await item.filter({ hasText: of(2) }).waitFor();
      await item.click();
      const list = page.getByRole("dialog", { name: steps });
      await list.locator("li.done[data-step=second_computer]").waitFor();
      await settled(page);
      await list.screenshot({ path: join(screens, `web-first-steps-second-computer-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

// No command of the program reports the month's goal: the support dialog's goal is the browser
// preview's demonstration, and so is this screen.
test("support and first steps from the sidebar: the goal, the steps left, hiding the list", async () => {
  for (const lang of ["en", "ru", "zh"]) {
    for (const theme of ["light", "dark"]) {
      const { page, problems } = await open("/?scenario=empty#/", { locale: lang, theme }, { shim: false });
      const nav = page.getByRole("navigation");
      const steps = { en: "First steps", ru: "Первые шаги", zh: "入门步骤" }[lang];
      const support = { en: "Support the project", ru: "Поддержать проект", zh: "支持本项目" }[lang];
      await nav.getByRole("button", { name: new RegExp(steps) }).click();
      const list = page.getByRole("dialog", { name: steps });
      await list.locator("li[data-step]").first().waitFor();
      // Nothing is done in the empty scenario.
      assert.equal(await list.locator("li.done").count(), 0);
      // Each step's button keeps its words on one line ("Get the links" wrapped inside its button).
      for (const b of await list.locator("li[data-step] .button").all()) {
        const lines = await b.evaluate((e) => {
          const r = document.createRange();
          r.selectNodeContents(e);
          return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
        });
        assert.equal(lines, 1, `${await b.innerText()} in ${lang}`);
      }
      await settled(page);
      await page.screenshot({ path: join(screens, `web-first-steps-${lang}-${theme}.png`) });
      await page.keyboard.press("Escape");
      await nav.getByRole("button", { name: new RegExp(support) }).click();
      const dialog = page.getByRole("dialog", { name: support });
      await dialog.getByRole("progressbar").waitFor();
      await settled(page);
      await page.screenshot({ path: join(screens, `web-support-${lang}-${theme}.png`) });
      await page.keyboard.press("Escape");
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
  // Adding a computer ticks its step; hiding the list takes the item away for good.
  const { page, problems } = await open("/?scenario=empty#/", { locale: "en", theme: "light" }, { shim: false });
  await page.getByRole("navigation").getByRole("button", { name: /First steps/ }).click();
  const list = page.getByRole("dialog", { name: "First steps" });
  await list.locator("li[data-step=add_computer]").getByRole("button", { name: "Add" }).click();
  const add = page.getByRole("dialog", { name: "Add a computer" });
  await add.getByLabel("Address", { exact: true }).fill("905118370");
  await add.getByLabel("Name", { exact: true }).fill("Dad");
  await add.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("navigation").getByRole("button", { name: /First steps.*1 of 4/ }).click();
  await list.locator("li.done[data-step=add_computer]").waitFor();
  await list.getByRole("button", { name: "Hide the first steps" }).click();
  await page.getByRole("navigation").getByRole("button", { name: /First steps/ }).waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("tervane.checklist-hidden")), "true");
  assert.deepEqual(problems, []);
  await page.close();
});

const AGENT = {
  en: { admin: "Open settings", unlock: "Administrator password", pw: "Password", go: "Unlock", wrong: "Wrong password", panel: "Administration", nobody: "Nobody is connected", access: "Access to this computer" },
  ru: { admin: "Открыть настройки", unlock: "Пароль администратора", pw: "Пароль", go: "Открыть", wrong: "Неверный пароль", panel: "Администрирование", nobody: "Никто не\u00a0подключен", access: /^Доступ к\sэтому компьютеру$/ },
  zh: { admin: "打开设置", unlock: "管理员密码", pw: "密码", go: "解锁", wrong: "密码错误", panel: "管理", nobody: "当前无人连接", access: "访问这台电脑" },
};
for (const lang of ["en", "ru", "zh"]) {
  for (const theme of ["light", "dark"]) {
    test(`the agent edition locked, its password refused then taken, and unlocked, in ${lang}, ${theme}`, async () => {
      const w = AGENT[lang];
      const { page, problems } = await open("/?edition=agent&scenario=normal", { locale: lang, theme, ...AGENT_PASSWORD });
      await page.getByText("318 452 906").waitFor({ timeout: 15_000 });
      await page.locator(".agent-card li").first().waitFor();
      await settled(page);
      await page.screenshot({ path: join(screens, `web-agent-locked-${lang}-${theme}.png`) });
      await page.getByRole("button", { name: w.admin }).click();
      const dialog = page.getByRole("dialog", { name: w.unlock });
      await dialog.getByLabel(w.pw, { exact: true }).fill("not it");
      await dialog.getByLabel(w.pw, { exact: true }).press("Enter");
      await dialog.getByRole("alert").getByText(w.wrong).waitFor();
      assert.equal(await dialog.getByLabel(w.pw, { exact: true }).inputValue(), "");
      await settled(page);
      await page.screenshot({ path: join(screens, `web-agent-password-wrong-${lang}-${theme}.png`) });
      await dialog.getByLabel(w.pw, { exact: true }).fill("correct horse battery");
      await dialog.getByRole("button", { name: w.go }).click();
      await page.getByRole("heading", { name: w.panel }).waitFor();
      // The access section of the settings, with this computer's live values.
      await page.getByRole("heading", { name: w.access }).waitFor();
      await page.locator(".host-unattended[data-state=off] button").waitFor();
      await noRawKeys(page);
      await settled(page);
      await page.screenshot({ path: join(screens, `web-agent-unlocked-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("the agent edition: a first password set up with its checks; quitting from the tray asks for it; the host's session ends", async () => {
  const { page, problems } = await open("/?edition=agent&scenario=empty", { locale: "en", theme: "light" });
  await page.getByText("Nobody is connected").waitFor({ timeout: 15_000 });
  await page.keyboard.press("Control+,");
  const setup = page.getByRole("dialog", { name: "Set the administrator password" });
  await setup.getByLabel("New password").fill("short");
  await setup.getByLabel("Repeat the password").fill("short");
  await setup.getByRole("button", { name: "Save" }).click();
  await setup.getByText("At least 12 characters").waitFor();
  await setup.getByLabel("New password").fill("a long enough secret");
  await setup.getByRole("button", { name: "Save" }).click();
  await setup.getByText("The passwords don’t match").waitFor();
  await page.screenshot({ path: join(screens, "web-agent-setup-mismatch-en-light.png") });
  await setup.getByLabel("Repeat the password").fill("a long enough secret");
  await setup.getByRole("button", { name: "Save" }).click();
  await page.getByRole("status").getByText("Administrator password saved").waitFor();
  // The unlocked panel sets up unattended access as the main window's settings do.
  await page.locator("#settings-access").getByRole("button", { name: "Set up" }).click();
  const unattended = page.getByRole("dialog", { name: "Unattended access" });
  await unattended.locator("input").nth(0).fill("correct horse battery");
  await unattended.locator("input").nth(1).fill("correct horse battery");
  await unattended.getByRole("button", { name: "Set up" }).click();
  await page.getByRole("status").getByText("Unattended access turned on").waitFor();
  assert.deepEqual(await calls(page, "engine_set_unattended"), [{ password: "correct horse battery" }]);
  await page.getByRole("button", { name: "Lock" }).click();
  // Someone connects: the locked view names them, and End ends the session through the engine.
  await page.evaluate(() =>
    window.__fire("engine-host", { address: "318452906", online: true, region: "Frankfurt", rtt_ms: 21, incoming_mode: "unattended",
      session: { viewer_name: "Oleg", control: true, since: Math.floor(Date.now() / 1000) - 65 } }),
  );
  await page.getByText("Oleg is controlling this computer").waitFor();
  await page.getByText("Incoming connections: On request, or by password without confirmation").waitFor();
  await page.getByRole("button", { name: "End" }).click();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "engine_end_session"));
  // The tray's quit asks for the password, and the right one quits.
  await page.evaluate(() => window.__fire("tray://quit-request"));
  const ask = page.getByRole("dialog", { name: "Administrator password" });
  await ask.getByText("Enter the administrator password to quit Quilmar.").waitFor();
  await ask.getByLabel("Password", { exact: true }).fill("a long enough secret");
  await ask.getByRole("button", { name: "Unlock" }).click();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "quit_app"));
  assert.deepEqual(problems, []);
  await page.close();
});

test("the developer panel switches the demonstration data without a reload, and keeps working once nobody is signed in", async () => {
  // The browser preview's panel: the program's window offers no scenarios.
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "en", theme: "dark" }, { shim: false });
  await page.locator(".computer").first().waitFor({ timeout: 15_000 });
  await page.evaluate(() => (window.__marker = 1));
  await page.keyboard.press("Control+Shift+D");
  const panel = page.getByRole("complementary", { name: "Developer panel" });
  await panel.getByLabel("Demonstration data").selectOption("empty");
  await page.getByText("No computers yet").waitFor();
  assert.match(page.url(), /scenario=empty/);
  await settled(page);
  await page.screenshot({ path: join(screens, "web-dev-panel-en-dark.png") });
  await panel.getByLabel("Demonstration data").selectOption("logged-out");
  await page.locator(".frame").waitFor({ state: "detached" });
  await page.keyboard.press("Control+Shift+D");
  await panel.waitFor({ state: "detached" });
  await page.keyboard.press("Control+Shift+D");
  await panel.waitFor();
  assert.equal(await page.evaluate(() => window.__marker), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the relay status gives its banner: an unstable relay in the error scenario, dismissed for the frame's life", async () => {
  const { page, problems } = await open("/?scenario=error#/", { locale: "en", theme: "light" }, { shim: false });
  const banner = page.locator("[data-banner=service]");
  await banner.getByText("Partial outage: relay “Frankfurt” is unstable").waitFor({ timeout: 15_000 });
  await banner.getByRole("button", { name: "Dismiss" }).click();
  await banner.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the engine's notice of the gamepad driver reaches the person; the maximize button follows the window", async () => {
  const { page, problems } = await open("/?scenario=normal#/", {}, { answers: { "plugin:notification|notify": { reject: "no notifications" }, "plugin:window|is_maximized": { value: false, until: "window_button", then: true } } });
  await page.locator(".computer").first().waitFor({ timeout: 15_000 });
  await page.evaluate(() => window.__fire("engine-notice", { what: "pad-installed" }));
  await page.getByRole("status").getByText(/gamepad/i).waitFor();
  await page.evaluate(() => window.__fire("engine-notice", { what: "something-else" }));
  const max = page.locator(".window-buttons button").nth(1);
  const before = await max.getAttribute("aria-label");
  await max.click();
  await page.setViewportSize({ width: 1200, height: 780 });
  await page.waitForFunction((b) => document.querySelectorAll(".window-buttons button")[1].getAttribute("aria-label") !== b, before);
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- The words: one word and one time form per language, texts that fit the case they describe.

const WORDS = {
  en: { tray: "The Quilmar icon stays in the tray. Quit from the icon’s menu.", newAccount: "Account created today" },
  ru: { tray: /^Значок Квилмар остается в\sтрее\. Выйти можно из\sменю значка\.$/, newAccount: /^Аккаунт создан сегодня$/ },
  zh: {
    tray: "Quilmar 图标保留在托盘中。可从图标菜单退出。", newAccount: "账户今天注册", chip: "1.0.59 Beta", channel: "渠道：测试版",
    checked: /^已是最新版本 · 检查于 (刚刚|\d+ 分钟前)$/,
  },
};
for (const lang of ["en", "ru", "zh"]) {
  test(`the settings name the tray as it is on Linux; the version keeps its "Beta" tag and the channel is in the language, in ${lang}`, async () => {
    const w = WORDS[lang];
    // An updater set up that finds nothing newer, on a desktop whose tray shows the icon.
    const { page, problems } = await open("/?scenario=normal#/settings", { locale: lang, theme: "light" }, { answers: { updater_config: true, updater_check: null, tray_host: true } });
    const tray = page.locator("#settings-background");
    await tray.getByText(w.tray).waitFor({ timeout: 15_000 });
    assert.doesNotMatch(await tray.innerText(), /Mac/);
    await tray.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(screens, `web-words-tray-${lang}-light.png`) });
    if (w.chip) {
      await page.locator("button.version-chip").getByText(w.chip, { exact: true }).waitFor();
      const updates = page.locator("#settings-updates");
      await updates.getByText(w.channel, { exact: false }).waitFor();
      await updates.getByText(w.checked).waitFor();
      // "Beta" is the version's own tag in every language; the channel's name is in the language.
      assert.doesNotMatch((await page.locator("body").innerText()).replaceAll("1.0.59 Beta", ""), /Beta/);
      await updates.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(screens, `web-words-updates-${lang}-light.png`) });
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test(`a request from an account made today says so, not "0 days", in ${lang}`, async () => {
    const w = WORDS[lang];
    const payload = WINDOW_PAYLOAD("3", { account_age_days: 0 });
    const { page, problems } = await open("/", { locale: lang, theme: "dark" }, {
      answers: { incoming_window_ready: payload },
      prepare: async (p) => {
        await p.addInitScript(() => (window.__TERVANE_INCOMING__ = {}));
        await p.setViewportSize({ width: 468, height: 720 });
      },
    });
    const card = page.getByRole("alertdialog");
    await card.getByText(w.newAccount).waitFor({ timeout: 15_000 });
    assert.doesNotMatch(await card.innerText(), /\b0\s?(day|дн|天)/);
    await page.screenshot({ path: join(screens, `web-words-new-account-${lang}-dark.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("Chinese names a computer 电脑 everywhere: the button, the palette, the counter and the empty list", async () => {
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "zh", theme: "dark" });
  await page.getByRole("button", { name: "添加电脑" }).first().waitFor({ timeout: 15_000 });
  await page.getByText("3 台电脑").waitFor();
  await page.keyboard.press("Control+k");
  await page.locator(".palette input").fill("电脑");
  await page.locator(".palette [role=option]").filter({ hasText: "添加电脑" }).waitFor();
  await page.screenshot({ path: join(screens, "web-words-computer-zh-dark.png") });
  assert.doesNotMatch(await page.locator("body").innerText(), /计算机/);
  await page.keyboard.press("Escape");
  await page.close();
  const empty = await open("/?scenario=empty#/computers", { locale: "zh", theme: "dark" });
  await empty.page.getByText("还没有电脑").waitFor({ timeout: 15_000 });
  assert.doesNotMatch(await empty.page.locator("body").innerText(), /计算机/);
  await empty.page.screenshot({ path: join(screens, "web-words-computer-empty-zh-dark.png") });
  assert.deepEqual([...problems, ...empty.problems], []);
  await empty.page.close();
});

test("the security log writes its times as the sidebar does: two-digit hours, no AM or PM", async () => {
  const { page, problems } = await open("/?scenario=normal#/security-log", { locale: "en", theme: "light" });
  const times = page.locator(".security-row > small");
  await times.first().waitFor({ timeout: 15_000 });
  const shown = await times.allInnerTexts();
  for (const t of shown) assert.doesNotMatch(t, /AM|PM/, t);
  assert.ok(shown.some((t) => /\b\d{2}:\d{2}$/.test(t)), shown.join(" | "));
  await page.screenshot({ path: join(screens, "web-words-security-log-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- Layout: nothing of the window's own covers what the person opened.

// A test whose page runs on the test's clock: a clock, once installed, holds every page of its
// browser, so the test has a browser of its own.
async function withOwnBrowser(fn) {
  const shared = context;
  const folder = mkdtempSync(join(tmpdir(), "tervane-clock-"));
  context = await launchBrowser(folder);
  try {
    await fn();
  } finally {
    await context.close();
    context = shared;
    rmSync(folder, { recursive: true, force: true });
  }
}

// The texts of the tooltips the page draws.
const tooltips = (page) => page.locator(".tooltip[role=tooltip]").allInnerTexts();

test("a tooltip shows while the pointer rests, never over an open menu or popover, its own nor another's", () => withOwnBrowser(async () => {
  const { page, problems } = await open("/?scenario=normal#/computers", { locale: "en", theme: "light" });
  const card = page.locator(".computer").filter({ hasText: "Office desktop" });
  const menuButton = card.getByRole("button", { name: "Menu of Office desktop" });
  await menuButton.waitFor({ timeout: 15_000 });
  // No element keeps a title: the web view's own tooltip, which the page cannot take away, never shows.
  assert.equal(await page.locator("[title]").count(), 0);
  await page.clock.install();
  await menuButton.hover();
  await page.clock.runFor(1_000);
  assert.deepEqual(await tooltips(page), ["Menu of Office desktop"]);
  // Marked as floating, it gets a hole in a session's native picture window, which would hide it.
  assert.equal(await page.locator(".tooltip[data-rm-float]").count(), 1);
  await page.screenshot({ path: join(screens, "web-layout-tooltip-card-menu-en-light.png") });
  // Pressed, the button opens its menu and the tooltip goes; with the pointer at rest it stays away.
  await menuButton.click();
  const menu = card.getByRole("menu");
  await menu.waitFor();
  await page.clock.runFor(2_000);
  assert.deepEqual(await tooltips(page), []);
  const firstItem = menu.locator("button").first();
  assert.equal(await firstItem.evaluate((e) => {
    const r = e.getBoundingClientRect();
    return e.contains(document.elementFromPoint(r.x + 8, r.y + r.height / 2));
  }), true);
  await page.screenshot({ path: join(screens, "web-layout-card-menu-en-light.png") });
  // Another control's tooltip does not show while the menu is open.
  const bell = page.locator(".bell > button");
  await bell.hover();
  await page.clock.runFor(2_000);
  assert.deepEqual(await tooltips(page), []);
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  // The menu closed, the bell's tooltip shows once the pointer comes to rest on it again.
  await page.mouse.move(5, 400);
  await bell.hover();
  await page.clock.runFor(1_000);
  assert.deepEqual(await tooltips(page), ["Notifications"]);
  await bell.click();
  const popover = page.locator(".menu.notifications");
  await popover.waitFor();
  await page.clock.runFor(2_000);
  assert.deepEqual(await tooltips(page), []);
  // Nor does the card's menu button show its tooltip over the open popover.
  await menuButton.hover();
  await page.clock.runFor(2_000);
  assert.deepEqual(await tooltips(page), []);
  await page.screenshot({ path: join(screens, "web-layout-notifications-en-light.png") });
  await bell.click();
  await popover.waitFor({ state: "detached" });
  // The overview's connect box: its list of suggestions is a popover too.
  await page.evaluate(() => { location.hash = "#/"; });
  await page.getByRole("combobox", { name: "Connect to a computer" }).fill("482");
  await page.locator("#connect-list").waitFor();
  await page.mouse.move(5, 400);
  await bell.hover();
  await page.clock.runFor(2_000);
  assert.deepEqual(await tooltips(page), []);
  assert.deepEqual(problems, []);
  await page.close();
}));

// The header's account menu closes as the bell's popover does: Escape, a scroll of the page under it,
// the palette that opens over it.
for (const [lang, theme, menuName] of [["en", "light", "Account menu"], ["ru", "dark", "Меню аккаунта"], ["zh", "light", "账户菜单"]]) {
  test(`the account menu closes with Escape, a scroll and the palette, in ${lang}, ${theme}`, async () => {
    const { page, problems } = await open("/?scenario=many#/computers", { locale: lang, theme });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    const chip = page.getByRole("button", { name: menuName });
    const menu = page.locator(".account-menu[role=menu]");
    const opened = async () => {
      await chip.click();
      await menu.waitFor();
      assert.equal(await chip.getAttribute("aria-expanded"), "true");
    };
    // Escape with the focus still on the chip that opened it.
    await opened();
    await page.screenshot({ path: join(screens, `web-account-menu-${lang}-${theme}.png`) });
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    // A scroll of the list under it.
    await opened();
    const main = page.locator("main");
    const box = await main.boundingBox();
    await page.mouse.move(box.x + 40, box.y + box.height - 40);
    await page.mouse.wheel(0, 400);
    await menu.waitFor({ state: "detached" });
    assert.ok(await main.evaluate((m) => [m, ...m.querySelectorAll("*")].some((e) => e.scrollTop > 0) || document.scrollingElement.scrollTop > 0));
    // The palette that opens over it.
    await opened();
    await page.keyboard.press("Control+k");
    await page.locator(".palette input").waitFor();
    await menu.waitFor({ state: "detached" });
    await page.screenshot({ path: join(screens, `web-account-menu-palette-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// Without an account the palette's "add" runs nothing it did not say: it offers the statement that the
// address book needs an account, and Enter copies no address.
const PALETTE_NO_ACCOUNT = {
  en: { typed: "add", statement: "The address book needs an account", copy: "Copy this computer’s address" },
  ru: { typed: "добавить", statement: "Для адресной книги нужен аккаунт", copy: "Скопировать адрес этого компьютера" },
  zh: { typed: "添加", statement: "地址簿需要账户", copy: "复制这台电脑的地址" },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`without an account the palette's "${PALETTE_NO_ACCOUNT[lang].typed}" offers the statement and copies nothing, in ${lang}, ${theme}`, async () => {
    const w = { ...WITHOUT_TEXTS[lang], ...PALETTE_NO_ACCOUNT[lang] };
    const { page, problems } = await open("/#/", { locale: lang, theme }, {
      prepare: (p) => p.addInitScript(() => {
        window.__copied = [];
        Object.defineProperty(navigator, "clipboard", { value: { writeText: async (text) => void window.__copied.push(text) } });
      }),
    });
    await page.getByRole("button", { name: w.go }).click({ timeout: 15_000 });
    await page.locator("main [data-needs-account]").waitFor({ timeout: 15_000 });
    await page.keyboard.press("Control+k");
    const palette = page.locator(".palette");
    await palette.locator("input").fill(w.typed);
    const options = palette.getByRole("option");
    await options.first().getByText(w.statement).waitFor();
    assert.equal(await options.first().getAttribute("aria-disabled"), "true");
    assert.equal(await palette.locator("[role=option][aria-selected=true]").count(), 0);
    await page.screenshot({ path: join(screens, `web-palette-no-account-${lang}-${theme}.png`) });
    await page.keyboard.press("Enter");
    // Nothing ran: the palette is still open with its words, nothing was copied or said.
    assert.equal(await palette.locator("input").inputValue(), w.typed);
    assert.deepEqual(await page.evaluate(() => window.__copied), []);
    assert.equal(await page.locator(".toast").count(), 0);
    // The words that say copying still copy.
    await palette.locator("input").fill(w.copy);
    await palette.locator("[role=option][aria-selected=true]").getByText(w.copy).waitFor();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__copied.length === 1);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The first error moves nothing: the fields and buttons under an error stay where they were when it
// comes and when it goes.
const topOf = (locator) => locator.evaluate((e) => Math.round(e.getBoundingClientRect().top * 10) / 10);
const FORM_ERRORS = {
  en: { add: "Add computer", title: "Add a computer", name: "Name", submit: "Add", address: "An address has nine digits and doesn’t start with 0", unattended: "Unattended access", setUp: "Set up", mismatch: "The passwords don’t match" },
  ru: { add: "Добавить компьютер", title: "Добавить компьютер", name: "Название", submit: "Добавить", address: /^В\sадресе девять цифр/, unattended: /^Доступ без\sприсмотра$/, setUp: "Настроить", mismatch: /^Пароли не\sсовпадают$/ },
  zh: { add: "添加电脑", title: "添加电脑", name: "名称", submit: "添加", address: "地址为九位数字，且不以 0 开头", unattended: "无人值守访问", setUp: "设置", mismatch: "两次输入的密码不一致" },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`an error coming or going moves no field or button, in ${lang}, ${theme}`, async () => {
    const w = FORM_ERRORS[lang];
    const { page, problems } = await open("/?scenario=normal#/computers", { locale: lang, theme }, { answers: HOST_LISTS });
    await page.getByRole("button", { name: w.add, exact: true }).click({ timeout: 15_000 });
    const add = page.getByRole("dialog", { name: w.title });
    const name = add.getByLabel(w.name, { exact: true });
    const submit = add.getByRole("button", { name: w.submit, exact: true });
    await name.waitFor();
    const before = [await topOf(name), await topOf(submit)];
    await page.screenshot({ path: join(screens, `web-form-add-before-${lang}-${theme}.png`) });
    await add.locator("input").first().fill("12");
    await submit.click();
    await add.getByRole("alert").getByText(w.address).waitFor();
    assert.deepEqual([await topOf(name), await topOf(submit)], before, "the first error moved the form");
    await page.screenshot({ path: join(screens, `web-form-add-error-${lang}-${theme}.png`) });
    await add.locator("input").first().fill("482 913 999");
    await add.getByRole("alert").getByText(w.address).waitFor({ state: "hidden" });
    assert.deepEqual([await topOf(name), await topOf(submit)], before, "the error going moved the form");
    await page.keyboard.press("Escape");
    await add.waitFor({ state: "detached" });

    await page.evaluate(() => (location.hash = "#/settings"));
    await page.locator("main").getByRole("button", { name: w.setUp, exact: true }).click({ timeout: 15_000 });
    const dialog = page.getByRole("dialog", { name: w.unattended });
    const setUp = dialog.getByRole("button", { name: w.setUp, exact: true });
    await setUp.waitFor();
    const at = await topOf(setUp);
    await page.screenshot({ path: join(screens, `web-form-unattended-before-${lang}-${theme}.png`) });
    await dialog.locator("input").nth(0).fill("correct horse battery");
    await dialog.locator("input").nth(1).fill("correct horse batterY");
    await setUp.click();
    await dialog.getByRole("alert").getByText(w.mismatch).waitFor();
    assert.equal(await topOf(setUp), at, "the mismatch moved the button");
    await page.screenshot({ path: join(screens, `web-form-unattended-error-${lang}-${theme}.png`) });
    await dialog.locator("input").nth(1).fill("correct horse battery");
    await dialog.getByRole("alert").getByText(w.mismatch).waitFor({ state: "hidden" });
    assert.equal(await topOf(setUp), at, "the mismatch going moved the button");
    assert.deepEqual(await calls(page, "engine_set_unattended"), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// One thing is called one way on every screen of a language: the address book, the account and the
// person in Chinese; in Russian the account, and words written without "ё", as everywhere else.
const ONE_WORD = {
  zh: {
    wrong: /通讯录|账号|您/, right: /地址簿/, theme: "深色",
    devices: "你登录过账户的设备。每台设备都能打开你的地址簿。", approved: "已允许设备访问地址簿",
  },
  ru: {
    wrong: /ё|учетн(ая|ой|ую)\sзапис/i, right: /аккаунт/, theme: "Темная",
    devices: /^Устройства, на\sкоторых вы\sвошли в\sаккаунт\. Каждому открыта ваша адресная книга\.$/, approved: /^Устройству открыт доступ к\sадресной книге$/,
  },
};
for (const [lang, theme] of [["zh", "light"], ["ru", "dark"]]) {
  test(`one word for each thing on every screen, in ${lang}, ${theme}`, async () => {
    const w = ONE_WORD[lang];
    const { page, problems } = await open("/?scenario=normal#/", { locale: lang, theme });
    await page.locator(".computer").first().waitFor({ timeout: 15_000 });
    const seen = [];
    for (const route of ["#/", "#/computers", "#/security-log", "#/settings", "#/account", "#/devices"]) {
      await page.evaluate((r) => (location.hash = r), route);
      await page.locator("main h1").first().waitFor();
      await settled(page);
      const text = await page.locator("body").innerText();
      assert.doesNotMatch(text, w.wrong, `${route}: ${text.match(w.wrong)?.[0]}`);
      seen.push(text);
    }
    assert.match(seen.join("\n"), w.right);
    await page.getByText(w.devices).waitFor();
    await page.screenshot({ path: join(screens, `web-words-devices-${lang}-${theme}.png`) });
    await page.evaluate(() => (location.hash = "#/security-log"));
    await page.getByText(w.approved).first().waitFor();
    await page.screenshot({ path: join(screens, `web-words-security-log-${lang}-${theme}.png`) });
    // The account menu's theme, and the palette's words for it.
    await page.locator(".account-chip").click();
    const menu = page.locator(".account-menu[role=menu]");
    await menu.getByRole("menuitemradio", { name: w.theme, exact: true }).waitFor();
    assert.doesNotMatch(await menu.innerText(), w.wrong);
    await menu.screenshot({ path: join(screens, `web-words-account-menu-${lang}-${theme}.png`) });
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+k");
    const palette = page.locator(".palette");
    await palette.getByRole("option").first().waitFor();
    assert.doesNotMatch(await palette.innerText(), w.wrong);
    await page.keyboard.press("Escape");
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The hint under the address's choice explains the address chosen, and follows the host's answer.
const ADDRESS_HINT = {
  en: {
    fixed: "This address stays the same: whoever has it can ask to connect to this computer.", fixedName: "Permanent",
    rotating: "A changing address can’t be guessed or passed on; the computers allowed back still find this one.", rotatingName: "Changes every minute",
  },
  ru: {
    fixed: /^Этот\sадрес\sне\sменяется:\sлюбой,\sу\sкого\sон\sесть,\sможет\sпопросить\sо\sподключении\sк\sэтому\sкомпьютеру\.$/, fixedName: "Постоянный",
    rotating: /^Меняющийся\sадрес\sнельзя\sугадать\sили\sпередать\sдальше;\sкомпьютеры,\sкоторым\sразрешено\sвозвращаться,\sвсе\sравно\sнайдут\sэтот\.$/, rotatingName: "Меняется каждую минуту",
  },
  zh: { fixed: "此地址保持不变：知道它的人都可以请求连接到这台电脑。", fixedName: "固定", rotating: "不断变化的地址无法被猜到或转交；获准回访的电脑仍能找到这台电脑。", rotatingName: "每分钟更换" },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`the address's hint explains the address chosen, permanent or changing, in ${lang}, ${theme}`, async () => {
    const w = ADDRESS_HINT[lang];
    const { page, problems } = await open("/?scenario=normal#/settings", { locale: lang, theme }, { answers: HOST_LISTS });
    const section = page.locator("#settings-address");
    await section.getByText(w.fixed).waitFor({ timeout: 15_000 });
    assert.equal(await section.getByText(w.rotating).count(), 0);
    await section.screenshot({ path: join(screens, `web-address-hint-fixed-${lang}-${theme}.png`) });
    await section.getByRole("radio", { name: w.rotatingName }).click();
    await page.evaluate((h) => window.__fire("engine-host", { ...h, address_mode: "rotating" }), bridgeHost());
    await section.getByText(w.rotating).waitFor();
    assert.equal(await section.getByText(w.fixed).count(), 0);
    await section.getByRole("radio", { name: w.fixedName }).click();
    await page.evaluate((h) => window.__fire("engine-host", { ...h, address_mode: "fixed" }), bridgeHost());
    await section.getByText(w.fixed).waitFor();
    assert.equal(await section.getByText(w.rotating).count(), 0);
    await section.screenshot({ path: join(screens, `web-address-hint-fixed-again-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The toast of a new session leaves the hint under the picture readable.
const CONNECTED_TOAST = {
  en: { connect: "Connect", toast: "Connected to “Office desktop”", hint: /^Click the screen to control that computer/ },
  ru: { connect: "Подключиться", toast: "Подключено к\u00a0«Office desktop»", hint: /^Щелкните по\sэкрану/ },
  zh: { connect: "连接", toast: "已连接到“Office desktop”", hint: /^点击屏幕即可控制那台电脑/ },
};
for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`the "connected" toast does not cover the hint under the picture, in ${lang}, ${theme}`, async () => {
    const w = CONNECTED_TOAST[lang];
    const { page, problems } = await open("/?scenario=normal#/computers", { locale: lang, theme });
    const card = page.locator(".computer").filter({ hasText: "Office desktop" });
    await card.getByRole("button", { name: w.connect, exact: true }).click({ timeout: 15_000 });
    await pushState(page, { state: "connected", path: "direct", detail: { session_id: "v-office" } });
    const toast = page.locator(".toast").filter({ hasText: w.toast });
    await toast.waitFor();
    // The first picture's size: until it comes the line under the screen says that it is awaited.
    await page.evaluate(() => window.__fire("engine-session-control", { id: "v-office", key: "size", value: "1920x1080" }));
    const hint = page.locator(".session-panel:not([hidden]) .screen-hint");
    await hint.getByText(w.hint).waitFor();
    await settled(page);
    const [a, b] = [await toast.boundingBox(), await hint.boundingBox()];
    assert.ok(a.y + a.height <= b.y || b.y + b.height <= a.y || a.x + a.width <= b.x || b.x + b.width <= a.x, `the toast ${JSON.stringify(a)} covers the hint ${JSON.stringify(b)}`);
    // Nor does it reach past the hint's line into it from the side: the hint's own text is on top.
    assert.equal(await hint.evaluate((e) => {
      const r = e.getBoundingClientRect();
      return [0.02, 0.5, 0.98].every((f) => e.contains(document.elementFromPoint(r.x + r.width * f, r.y + r.height / 2)));
    }), true);
    await page.screenshot({ path: join(screens, `web-connected-toast-hint-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("a single backup code is spoken of as one code", async () => {
  const { page, problems } = await open("/#/account", { locale: "en", theme: "light" }, service({
    auth_me: TOTP_OFF,
    auth_totp_setup: { ok: true, pending: "p1", secret: "JBSWY3DPEHPK3PXP", uri: "otpauth://totp/Quilmar:anna?secret=JBSWY3DPEHPK3PXP" },
    auth_totp_confirm: { ok: true, backupCodes: ["AAAA-1111"] },
  }));
  await page.getByRole("button", { name: "Set up 2FA" }).click();
  const dialog = page.getByRole("dialog", { name: "Set up 2FA" });
  await dialog.locator("input[type=password]").fill("violet tram under seven bridges");
  await dialog.getByRole("button", { name: "Continue" }).click();
  await dialog.locator(".code-field").pressSequentially("246810");
  await dialog.getByText("AAAA-1111").waitFor();
  await dialog.getByText("If you lose your phone, this code signs you in once. Keep it somewhere safe.").waitFor();
  await page.screenshot({ path: join(screens, "web-words-one-code-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

// The page's renderer left unknown (no WebGL context), so that the platform gives the machine's tier.
const noRenderer = (page) => page.addInitScript(() => {
  const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === "webgl" ? null : get.call(this, kind, ...rest);
  };
});

const MOTION_NOW = {
  en: { url: "", media: "no-preference", now: "Now: tier B, full motion", economy: "Now: tier C, full motion" },
  ru: { url: "", media: "reduce", now: "Сейчас: уровень B, меньше движения", economy: "Сейчас: уровень C, меньше движения" },
  zh: { url: "&motion=off", media: "no-preference", now: "当前：等级 B，无动画", economy: "当前：等级 C，无动画" },
};

for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`the appearance section says the current tier and motion level, in ${lang}, ${theme}`, async () => {
    const want = MOTION_NOW[lang];
    const { page, problems } = await open(`/?scenario=normal${want.url}#/settings?section=appearance`, { locale: lang, theme }, {
      prepare: (p) => Promise.all([noRenderer(p), p.emulateMedia({ reducedMotion: want.media })]),
    });
    const section = page.locator("#settings-appearance");
    const line = section.locator("[data-motion-now]");
    await line.getByText(want.now, { exact: true }).waitFor({ timeout: 15_000 });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.perf), "b");
    await section.screenshot({ path: join(screens, `web-settings-motion-now-${lang}-${theme}.png`) });
    // The setting changes the line at once.
    await section.getByRole("radio").nth(9).click();
    await line.getByText(want.economy, { exact: true }).waitFor();
    // The page's tier follows the line in the same change, set a moment after it is drawn.
    await page.waitForFunction(() => document.documentElement.dataset.perf === "c");
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// A Mac's machine tier is "a"; a page that is `heavy` takes 40 ms over every sixth frame, so frames
// are dropped. A page that is not heavy is smooth whatever else the machine running the test does: its
// frames are told 1/60 s apart (every callback of one frame the same time).
const macPage = (heavy) => (p) => Promise.all([
  noRenderer(p),
  p.addInitScript((heavy) => {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" });
    if (!heavy) {
      const raf = window.requestAnimationFrame.bind(window);
      let real = -1;
      let told = 0;
      window.requestAnimationFrame = (f) =>
        raf((t) => {
          if (t !== real) (real = t), (told += 1000 / 60);
          f(told);
        });
    }
    let n = 0;
    const frame = () => {
      if (++n % 6 === 0) {
        const until = performance.now() + 40;
        while (performance.now() < until);
      }
      requestAnimationFrame(frame);
    };
    if (heavy) requestAnimationFrame(frame);
    // Each tier the document is given, in turn.
    window.__tiers = [];
    const note = (tier) => tier && window.__tiers.at(-1) !== tier && window.__tiers.push(tier);
    new MutationObserver((changes) => {
      for (const c of changes) note(c.oldValue), note(c.target.getAttribute("data-perf"));
    }).observe(document, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ["data-perf"] });
  }, heavy),
]);

test("a stuttering page steps its tier down: once per stutter measured while a sign-in step slides in", async () => {
  const perf = (page) => page.evaluate(() => document.documentElement.dataset.perf);
  // A smooth page keeps the machine's tier once its greeting was watched.
  const smooth = await open("/?scenario=logged-out#/", { locale: "en", theme: "light" }, { prepare: macPage(false) });
  await smooth.page.getByRole("heading", { name: "Welcome to Quilmar" }).waitFor({ timeout: 15_000 });
  await smooth.page.waitForTimeout(2_500);
  assert.equal(await perf(smooth.page), "a");
  assert.deepEqual(await smooth.page.evaluate(() => window.__tiers), ["a"]);
  assert.deepEqual(smooth.problems, []);
  await smooth.page.close();

  const { page, problems } = await open("/?scenario=logged-out#/", { locale: "en", theme: "light" }, { prepare: macPage(true) });
  await page.getByRole("heading", { name: "Welcome to Quilmar" }).waitFor({ timeout: 15_000 });
  // The greeting was watched as it showed: one stutter steps "a" to "b".
  await page.waitForFunction(() => window.__tiers.includes("b"), null, { timeout: 10_000 });
  // The next step (creating an account) slides in and is watched again: the second stutter gives "c",
  // where steps no longer slide.
  await page.getByRole("button", { name: "Create one" }).click();
  await page.waitForFunction(() => document.documentElement.dataset.perf === "c", null, { timeout: 10_000 });
  assert.deepEqual(await page.evaluate(() => window.__tiers), ["a", "b", "c"]);
  assert.equal(await page.locator(".auth-step").first().evaluate((el) => getComputedStyle(el).animationName), "none");
  assert.deepEqual(problems, []);
  await page.close();
});

// ---- Without an account, what needs one says so where the person reaches for it; nothing is made up.
const NEEDS_ACCOUNT = {
  en: {
    book: "The address book needs an account", account: "You’re not signed in", trusted: /^Trusted devices need an account/,
    noService: "This copy of Quilmar has no account service set up, so it keeps no address book. You connect to a computer by its address.",
    trustedNoService: "Trusted devices need an account, and this copy of Quilmar has no account service set up.",
    add: "Add computer", paletteAdd: "Add a computer", goAccount: "Go to Account", goDevices: "Go to Devices", steps: "First steps",
    stepAdd: "Add a computer to your address book", updates: "Updates aren’t set up for this copy of Quilmar",
    where: "Front end 1.0.59 inside the desktop program", panel: "Developer panel", about: "About Quilmar",
  },
  ru: {
    book: "Для адресной книги нужен аккаунт", account: "Вы не\u00a0вошли в\u00a0аккаунт", trusted: /^Для\sдоверенных\sустройств\sнужен\sаккаунт/,
    noService: /^В\sэтой\sкопии\sКвилмар\sне\sнастроен\sсервис\sаккаунтов,\sпоэтому\sадресной\sкниги\sнет\.\sК\sкомпьютеру\sподключаются\sпо\sего\sадресу\.$/,
    trustedNoService: /^Для\sдоверенных\sустройств\sнужен\sаккаунт,\sа\sв\sэтой\sкопии\sКвилмар\sне\sнастроен\sсервис\sаккаунтов\.$/,
    add: "Добавить компьютер", paletteAdd: "Добавить компьютер", goAccount: "Перейти: Аккаунт", goDevices: "Перейти: Устройства",
    steps: "Первые шаги", stepAdd: /^Добавьте компьютер в\sадресную книгу$/, updates: /^Обновления\sдля\sэтой\sкопии\sКвилмар\sне\sнастроены$/,
    where: /^Интерфейс 1\.0\.59 в\sнастольной программе$/, panel: "Панель разработчика", about: "О\u00a0программе Квилмар",
  },
  zh: {
    book: "地址簿需要账户", account: "你尚未登录账户", trusted: /^受信任的设备需要账户/, add: "添加计算机", paletteAdd: "添加电脑",
    noService: "此 Quilmar 未配置账户服务，因此没有地址簿。你可以通过地址连接电脑。", trustedNoService: "受信任的设备需要账户，而此 Quilmar 未配置账户服务。",
    goAccount: "前往：账户", goDevices: "前往：设备", steps: "入门步骤", stepAdd: "将一台计算机添加到地址簿",
    updates: "此 Quilmar 未配置更新", where: "桌面程序中的前端 1.0.59", panel: "开发者面板", about: "关于 Quilmar",
  },
};

for (const [lang, theme] of [["en", "light"], ["ru", "dark"], ["zh", "light"]]) {
  test(`without an account nothing that needs one is offered to fail, and nothing is made up, in ${lang}, ${theme}`, async () => {
    const want = { ...WITHOUT_TEXTS[lang], ...NEEDS_ACCOUNT[lang] };
    // The program's own start: no scenario, no account service, no updater, no status service.
    const { page, problems } = await open("/#/", { locale: lang, theme });
    await page.getByRole("button", { name: want.go }).click({ timeout: 15_000 });
    const main = page.locator("main");
    // The overview and the computers: the statement with the way to sign in, no "Add computer".
    await main.locator("[data-needs-account]").getByText(want.book).waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole("button", { name: want.add, exact: true }).count(), 0);
    await page.screenshot({ path: join(screens, `web-no-account-overview-${lang}-${theme}.png`) });
    await page.evaluate(() => (location.hash = "#/computers"));
    await main.locator("[data-needs-account]").getByText(want.book).waitFor();
    assert.equal(await page.getByRole("button", { name: want.add, exact: true }).count(), 0);
    // No group can be made without a book.
    assert.equal(await page.locator(".nav-groups").count(), 0);

    // Ctrl+N says what adding needs, and why there is no sign-in.
    await page.keyboard.press("Control+n");
    const toast = page.getByRole("status").filter({ hasText: want.book });
    await toast.getByText(want.noService).waitFor();
    assert.equal(await toast.getByRole("button", { name: want.signIn }).count(), 0);
    await page.screenshot({ path: join(screens, `web-no-account-add-${lang}-${theme}.png`) });
    assert.equal(await page.getByRole("dialog").count(), 0);

    // The palette offers neither adding nor the account's pages.
    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: /./ }).filter({ has: page.locator("input") });
    const options = async (typed) => {
      await palette.locator("input").fill(typed);
      return palette.getByRole("option").allInnerTexts();
    };
    for (const typed of ["", want.goAccount.split(/[:：]\s*/).pop(), want.goDevices.split(/[:：]\s*/).pop(), want.paletteAdd]) {
      const shown = await options(typed);
      for (const no of [want.goAccount, want.goDevices, want.paletteAdd]) assert.ok(!shown.includes(no), `${no} offered for "${typed}": ${shown}`);
    }
    await page.keyboard.press("Escape");

    // The account's pages, reached by their address, show no account.
    for (const route of ["account", "devices"]) {
      await page.evaluate((r) => (location.hash = `#/${r}`), route);
      await main.locator("[data-needs-account]").getByText(want.account).waitFor();
      assert.equal(await main.locator(".device, .account-page, input[type=password]").count(), 0);
    }
    await page.screenshot({ path: join(screens, `web-no-account-account-page-${lang}-${theme}.png`) });

    // First steps: adding a computer says what it needs.
    await page.evaluate(() => (location.hash = "#/"));
    await page.getByRole("button", { name: new RegExp(want.steps) }).click();
    await page.locator("[data-step=add_computer]").getByRole("button").click();
    await page.getByRole("status").filter({ hasText: want.book }).waitFor();

    // Trusted devices say they need an account, with the way to sign in.
    await page.evaluate(() => (location.hash = "#/settings?section=access"));
    const trusted = page.locator(".host-trusted");
    await trusted.getByText(want.trustedNoService).waitFor();
    assert.equal(await trusted.getByRole("button", { name: want.signIn }).count(), 0);
    await trusted.screenshot({ path: join(screens, `web-no-account-trusted-${lang}-${theme}.png`) });

    // Updates not set up: said so, no check offered, no invented release notes.
    await page.evaluate(() => (location.hash = "#/settings?section=updates"));
    const updates = page.locator("#settings-updates");
    await updates.locator(".update-status").getByText(want.updates).waitFor();
    assert.equal(await updates.locator("details.whats-new").count(), 0);
    assert.equal(await updates.getByRole("button").filter({ hasText: /./ }).count(), 1);  // the problem report only
    assert.equal(await updates.getByRole("switch").count(), 0);  // nothing to download automatically
    await updates.screenshot({ path: join(screens, `web-no-account-updates-${lang}-${theme}.png`) });
    await page.evaluate(() => window.__fire("menu://about"));
    const about = page.getByRole("dialog", { name: want.about });
    await about.getByRole("status").getByText(want.updates).waitFor();
    assert.equal(await about.getByRole("status").getByRole("button").count(), 0);
    await about.locator(".corner-close").click();
    await about.waitFor({ state: "detached" });

    // The developer panel keeps its diagnostics and offers no demonstration data.
    await page.keyboard.press("Control+Shift+D");
    const panel = page.getByRole("complementary", { name: want.panel });
    await panel.getByText(want.where).waitFor();
    assert.equal(await panel.locator("select").count(), 0);
    await panel.screenshot({ path: join(screens, `web-no-account-dev-panel-${lang}-${theme}.png`) });
    // A toast beside the open panel: neither hides the other.
    await page.evaluate(() => window.__fire("tray://copy-address"));
    const copied = page.locator(".toast").last();
    await copied.waitFor();
    const [a, b] = [await panel.boundingBox(), await copied.boundingBox()];
    assert.ok(a.y + a.height <= b.y || b.y + b.height <= a.y || a.x + a.width <= b.x || b.x + b.width <= a.x, "the panel covers the toast");
    await page.keyboard.press("Control+Shift+D");

    // The statements offer no sign-in: there is none to go to without an account service.
    await page.evaluate(() => (location.hash = "#/computers"));
    await main.locator("[data-needs-account]").getByText(want.noService).waitFor();
    assert.equal(await page.getByRole("button", { name: want.signIn, exact: true }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The other way round: a program with an account service, and someone who went on without an account.
// The sign-in is offered where an account is needed, and the statement that there is no account
// service never shows, not even in the moment before the program has said it has one.
test("with an account service, going on without an account offers the sign-in and never says there is no service", async () => {
  const prepare = (p) => p.addInitScript(() => {
    window.__saidNoService = false;
    new MutationObserver(() => {
      if (/no account service/.test(document.body?.textContent ?? "")) window.__saidNoService = true;
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const { page, problems } = await open("/?scenario=logged-out#/computers", { locale: "en", theme: "light", welcomed: true, withoutAccount: true }, { prepare });
  const main = page.locator("main");
  await main.locator("[data-needs-account]").getByRole("button", { name: "Sign in", exact: true }).waitFor({ timeout: 15_000 });
  await main.locator("[data-needs-account]").getByText(/^Sign in to keep your computers/).waitFor();
  // Ctrl+N's statement offers the sign-in too.
  await page.keyboard.press("Control+n");
  await page.getByRole("status").filter({ hasText: "Sign in to keep your computers" }).getByRole("button", { name: "Sign in" }).waitFor();
  await page.getByRole("button", { name: "Account menu" }).click();
  await page.getByRole("menu").getByRole("menuitem", { name: "Sign in" }).waitFor();
  await page.keyboard.press("Escape");
  await page.evaluate(() => (location.hash = "#/settings?section=access"));
  await page.locator(".host-trusted").getByText(/^Trusted devices need an account: sign in/).waitFor();
  await page.screenshot({ path: join(screens, "web-without-account-service-there-en-light.png") });
  assert.equal(await page.evaluate(() => window.__saidNoService), false);
  assert.deepEqual(problems, []);
  await page.close();
});
