// The built front end in Debian's chromium: a loopback server serves web/dist with the shell's
// content-security policy, a small stand-in of the shell's bridge answers the page's commands, and
// each screen is saved as a PNG under build/screens/ (main window and settings, three languages,
// light and dark). Run by `npm run screens` after `npm run build`.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const screens = resolve(here, "../../build/screens");
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
// The policy tervane-desktop sends with its pages (desktop/lib/src/app.cpp).
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; " +
  "form-action 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

// The shell's bridge as the page sees it, answering from a table and recording every call. A test may
// change answers: {cmd: value}, or {cmd: {reject: text, until: other command, then: value}} for a
// command that fails until another one was called.
function bridgeShim(changes = {}) {
  const answers = { auth_config: false, status_config: false, updater_config: false, engine_config: true, ...changes };
  const called = new Set();
  window.__calls = [];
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
      return Promise.resolve(a);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    channel() {
      return "__CHANNEL__:1";
    },
  });
}

let server, base, context, profile;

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
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": CSP });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  mkdirSync(screens, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), "tervane-screens-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    timeout: 60_000,
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function open(url, settings, { shim = true, answers = {} } = {}) {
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
  if (shim) await page.addInitScript(bridgeShim, answers);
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
  await page.getByRole("button", { name: "1 unread notification" }).click();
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
  const { page, problems } = await open("/?scenario=normal#/settings?section=updates", {
    locale: "en",
    theme: "dark",
    "seen-version": "1.0.58",
  });
  await page.getByRole("status").getByText("Quilmar updated to 1.0.59").waitFor();
  await page.locator("details.whats-new[open]").getByText("Faster first picture").waitFor();
  await page.screenshot({ path: join(screens, "web-whats-new-en-dark.png") });
  assert.equal(await page.evaluate(() => localStorage.getItem("tervane.seen-version")), '"1.0.59"');
  await page.getByRole("button", { name: "Invite a friend" }).click();
  const preview = page.getByRole("textbox", { name: "Invitation text" });
  await preview.waitFor();
  assert.match(await preview.inputValue(), /Linux: https:\/\/api\.quilmar\.app\/v1\/app\/download\/linux$/);
  await page.screenshot({ path: join(screens, "web-invite-en-dark.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a setting changed on the settings page applies at once and is kept", async () => {
  const { page, problems } = await open("/?scenario=normal#/settings?section=appearance", { locale: "en", theme: "light" });
  await page.getByRole("radio", { name: "Русский" }).click();
  await page.getByRole("heading", { name: "Язык и\u00a0оформление" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tervane.locale")), '"ru"');
  await page.getByRole("radio", { name: "Темная" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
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

test("session tabs: opened from the palette, moved, cycled and closed with the keys", async () => {
  const { page, problems } = await open("/?scenario=normal#/", { locale: "en", theme: "light" });
  await page.locator(".computer").first().waitFor();
  for (const addr of ["482913507", "731205948"]) {
    await page.keyboard.press("Control+k");
    await page.getByPlaceholder("Address, computer or action").fill(addr);
    await page.keyboard.press("Enter");
  }
  const clean = (n) => n.replace(/\s*✕$/, "").split("\n").pop().trim();
  const names = async () => (await page.getByRole("tab").allInnerTexts()).map(clean);
  const selected = async () => clean(await page.getByRole("tab", { selected: true }).innerText());
  assert.deepEqual(await names(), ["Quilmar", "482 913 507", "731 205 948"]);
  assert.match(await selected(), /^731/);
  await page.getByRole("tab", { name: /731/ }).focus();
  await page.keyboard.press("Alt+ArrowLeft");
  await page.getByText("731 205 948 moved to place 2 of 3").waitFor();
  assert.deepEqual((await names()).map((n) => n.slice(0, 3)), ["Qui", "731", "482"]);
  await page.screenshot({ path: join(screens, "web-tabs-en-light.png") });
  await page.keyboard.press("Control+Tab");
  assert.match(await selected(), /^482/);
  await page.keyboard.press("Control+Tab");
  assert.match(await selected(), /^Quilmar/);
  await page.getByRole("tab", { name: /731/ }).focus();
  await page.keyboard.press("Delete");
  assert.deepEqual((await names()).map((n) => n.slice(0, 3)), ["Qui", "482"]);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "tab-home");
  assert.deepEqual(problems, []);
  await page.close();
});

for (const [scenario, lang, theme, title, extra] of [
  ["many", "en", "light", "Update 1.0.60 is available", { "auto-update": false }],
  ["error", "ru", "dark", "Идут технические работы на\u00a0серверах"],
  ["offline", "zh", "light", "没有网络连接"],
]) {
  test(`the ${scenario} scenario's banners in ${lang}, ${theme}`, async () => {
    const { page, problems } = await open(`/?scenario=${scenario}#/`, { locale: lang, theme, ...extra });
    await page.getByRole("region", { name: { en: "Notices", ru: "Объявления", zh: "提示" }[lang] }).getByText(title).waitFor();
    await page.screenshot({ path: join(screens, `web-banners-${scenario}-${lang}-${theme}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("inside the shell the live scenario, where nobody is signed in, shows the sign-in screen", async () => {
  const { page, problems } = await open("/#/", { locale: "en" });
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  await page.getByRole("combobox", { name: "Theme" }).selectOption("dark");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.screenshot({ path: join(screens, "web-sign-in-en-dark.png") });
  // Nobody signed in and no remote help running: hosting stops.
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "engine_host_stop"));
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

test("sign-in in the offline demonstration: the greeting, a refused address, then the main window", async () => {
  const { page, problems } = await open("/#/", { locale: "en", theme: "light" });
  await page.getByRole("heading", { name: "Welcome to Quilmar" }).waitFor({ timeout: 15_000 });
  await page.screenshot({ path: join(screens, "web-sign-in-greeting-en-light.png") });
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

for (const [global, cls, event, key, first, next] of [
  ["__TERVANE_PILL__", "pill-root", "pill://data", "state", "active", "ending"],
  ["__TERVANE_INCOMING__", "incoming-root", "incoming://data", "revision", "7", "8"],
]) {
  test(`the ${cls} mounts for its window global, transparent, and follows its event`, async () => {
    const page = await context.newPage();
    await page.addInitScript(bridgeShim);
    await page.addInitScript(
      ([g, k, v]) => (window[g] = k === "state" ? { state: v } : { window_revision: v }),
      [global, key, first],
    );
    await page.goto(base + "/", { waitUntil: "load" });
    const root = page.locator(`.${cls}`);
    await root.waitFor({ state: "attached" });
    assert.equal(await root.getAttribute(`data-${key}`), first);
    assert.equal(await page.locator(".frame, .sign-in").count(), 0);
    const bg = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
    assert.deepEqual(bg, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
    await page.evaluate(([e, k, v]) => window.__fire(e, k === "state" ? { state: v } : { window_revision: v }), [event, key, next]);
    await page.waitForFunction(([c, k, v]) => document.querySelector(`.${c}`)?.getAttribute(`data-${k}`) === v, [cls, key, next]);
    await page.close();
  });
}

test("registration in the offline demonstration: consents, the code, the authenticator's QR, backup codes", async () => {
  const { page, problems } = await open("/#/", { locale: "en", theme: "dark" });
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
