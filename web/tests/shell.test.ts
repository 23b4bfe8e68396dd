import { describe, expect, it, vi } from "vitest";
import { chooseRoot } from "../src/shell/roots";
import { canGoBack, goBack, goTo, parseFragment, routeFragment, type HistoryLike, type Route } from "../src/shell/routes";
import { readAll, readSetting, type Storage } from "../src/shell/settings";
import { resumeAfterHover, toastDuration } from "../src/shell/toasts";
import { documentLanguage, formattingLocale, interfaceLanguage } from "../src/i18n/locale";
import { clipLog, debugLog, earlyAnswer } from "../src/shell/bridge";
import { errorLine, rejectionLine } from "../src/shell/diagnostics";
import { durationText, nearDate, relativeMoment } from "../src/shell/time";
import { shortcutOf } from "../src/shell/shortcuts";
import { SCENARIOS, scenarioFrom, switchesOf } from "../src/demo/scenarios";
import { Gate, readEngineFlags } from "../src/shell/gates";

const memory = (entries: Record<string, string>): Storage => ({
  getItem: (k) => entries[k] ?? null,
  setItem: (k, v) => void (entries[k] = v),
  removeItem: (k) => void delete entries[k],
});

describe("languages", () => {
  it.each([
    ["system", ["de-DE", "zh-TW"], "zh", "zh-CN"],
    ["system", ["fr-FR"], "en", "en"],
    ["system", ["RU"], "ru", "ru"],
    ["system", [], "en", "en"],
    ["en", ["ru-RU"], "en", "en"],
  ] as const)("%s with %j speaks %s (document %s)", (setting, browser, lang, doc) => {
    const l = interfaceLanguage(setting, browser);
    expect(l).toBe(lang);
    expect(documentLanguage(l)).toBe(doc);
  });

  it("formats for the browser's language of the same base", () => {
    expect(formattingLocale("zh", ["de-DE", "zh-TW"])).toBe("zh-TW");
    expect(formattingLocale("ru", ["en-GB"])).toBe("ru-RU");
    expect(formattingLocale("en", [])).toBe("en-US");
  });
});

describe("settings store", () => {
  it("falls back to defaults for missing, damaged and invalid entries", () => {
    const s = memory({ "tervane.theme": '"blue"', "tervane.locale": "not json", "tervane.autostart": "false",
      "tervane.scroll-speed": '"2"', "tervane.smoothing": "1" });
    expect(readSetting(s, "theme")).toBe("system");
    expect(readSetting(s, "locale")).toBe("system");
    expect(readSetting(s, "autostart")).toBe(false);
    expect(readSetting(s, "scroll-speed")).toBe("2");
    expect(readSetting(s, "smoothing")).toBe("1"); // a number where a text is kept: the default
  });

  it("reads defaults when storage throws", () => {
    const broken: Storage = { getItem: () => { throw new Error("denied"); }, setItem: () => {}, removeItem: () => {} };
    expect(readAll(broken)["close-to-tray"]).toBe(true);
    expect(readAll(null).theme).toBe("system");
  });
});

describe("toast durations", () => {
  it.each([
    [100, 7000],
    [10, 5000],
    [400, 10000],
  ])("%i characters close after %i ms", (chars, ms) => {
    expect(toastDuration({ title: "x".repeat(chars) })).toBe(ms);
  });
  it("counts title, description and action; keeps its own time-out; 0 stays", () => {
    expect(toastDuration({ title: "x".repeat(50), description: "y".repeat(30), action: "z".repeat(20) })).toBe(7000);
    expect(toastDuration({ title: "x", timeout: 2500 })).toBe(2500);
    expect(toastDuration({ title: "x", timeout: 0 })).toBeNull();
    expect(resumeAfterHover(400)).toBe(1500);
    expect(resumeAfterHover(4000)).toBe(4000);
  });
});

class FakeHistory implements HistoryLike {
  state: unknown = null;
  url = "#/";
  stack: { state: unknown; url: string }[] = [];
  pushState(state: unknown, _u: string, url: string) {
    this.stack.push({ state: this.state, url: this.url });
    this.state = state;
    this.url = url;
  }
  replaceState(state: unknown, _u: string, url: string) {
    this.state = state;
    this.url = url;
  }
  back() {
    const prev = this.stack.pop();
    if (prev) Object.assign(this, prev);
  }
}

describe("routes", () => {
  it.each([
    ["#/settings?section=ai", { name: "settings", section: "ai" }],
    ["#/settings?section=printers", { name: "settings" }],
    ["#/nowhere", { name: "overview" }],
    ["", { name: "overview" }],
    ["#/computers?tab=mine&group=g1", { name: "computers", tab: "mine", group: "g1" }],
    ["#/computers?tab=all", { name: "computers" }],
    ["#/devices", { name: "devices" }],
  ] as [string, Route][])("%s reads as %j", (fragment, route) => {
    expect(parseFragment(fragment)).toEqual(route);
    expect(parseFragment(routeFragment(route))).toEqual(route);
  });

  it("goes back through the pushed entries, else to the parent", () => {
    const h = new FakeHistory();
    h.url = "#/devices";
    expect(canGoBack(h, { name: "devices" })).toBe(true);
    expect(goBack(h, { name: "devices" })).toBe("parent");
    expect(h.url).toBe("#/account");
    expect(h.state).toEqual({ tvDepth: 0 });
    expect(goBack(h, { name: "overview" })).toBe("none");
    expect(canGoBack(h, { name: "overview" })).toBe(false);

    expect(goTo(h, h.url, { name: "settings" })).toBe(true);
    expect(h.state).toEqual({ tvDepth: 1 });
    expect(goTo(h, h.url, { name: "settings" })).toBe(false);
    expect(goBack(h, { name: "settings" })).toBe("history");
    expect(h.url).toBe("#/account");
  });
});

describe("roots", () => {
  it.each([
    [{ __TERVANE_PILL__: {}, __TERVANE_INCOMING__: {} }, "", "pill"],
    [{ __TERVANE_INCOMING__: {} }, "?edition=agent", "incoming"],
    [{}, "?edition=agent", "agent"],
    [{}, "?scenario=many", "main"],
    [{ __TERVANE_OLD_ENGINE__: true, __TERVANE_PILL__: {} }, "", "none"],
  ] as const)("%j %s mounts %s", (w, search, kind) => {
    expect(chooseRoot(w, search)).toBe(kind);
  });
});

describe("diagnostics", () => {
  it("cuts a 5,000-character message to its first 2,000", async () => {
    const calls: unknown[] = [];
    vi.stubGlobal("window", { __QUIL__: { invoke: (c: string, a: unknown) => (calls.push([c, a]), Promise.resolve(null)) } });
    const long = "é".repeat(1000) + "x".repeat(4000);
    debugLog(long);
    vi.unstubAllGlobals();
    expect(calls).toEqual([["debug_log", { message: long.slice(0, 2000) }]]);
    expect(clipLog("short")).toBe("short");
  });

  it("writes errors and rejections in the log's forms", () => {
    expect(errorLine("boom", "app.js", 12)).toBe("boom (app.js:12)");
    expect(rejectionLine({ message: "no" })).toBe("unhandled: no");
    expect(rejectionLine("text")).toBe("unhandled: text");
  });
});

describe("answers the page's head asked for", () => {
  it("are taken once: a later build of the adapters asks the back end itself", () => {
    const early = Promise.resolve(true);
    vi.stubGlobal("window", { __QUIL_EARLY__: { auth_config: early } });
    expect(earlyAnswer("auth_me")).toBeUndefined();
    expect(earlyAnswer("auth_config")).toBe(early);
    expect(earlyAnswer("auth_config")).toBeUndefined();
    vi.unstubAllGlobals();
  });
});

describe("relative moments", () => {
  const now = new Date(2026, 11, 15, 12, 0, 0);
  const at = (ms: number) => new Date(now.getTime() + ms);
  it.each([
    [-30_000, "time.justNow"],
    [4 * 60_000, "time.justNow"],
    [-3 * 60_000, "time.minutesAgo"],
    [-3 * 3_600_000, "time.today"],
    [-20 * 3_600_000, "time.yesterday"],
    [-400 * 86_400_000, "time.longAgo"],
    [-30 * 86_400_000, "time.dated"],
  ])("%i ms reads as %s", (delta, key) => {
    expect((relativeMoment(at(delta), now, "en-US") as { key: string }).key).toBe(key);
  });
  it("six minutes ahead reads as a near date", () => {
    expect(relativeMoment(at(6 * 60_000), now, "en-US")).toEqual({ near: true });
  });
  it("drops the Russian year abbreviation", () => {
    const m = relativeMoment(new Date(2025, 11, 20, 9, 5), now, "ru-RU") as unknown as { args: { date: string } };
    expect(m.args.date).toBe("20 декабря 2025");
  });

  it.each([
    ["en-US", 22, "22\u00a0sec"],
    ["ru-RU", 22, "22\u00a0с"],
    ["zh-CN", 22, "22\u00a0秒"],
    ["zh-CN", 3720, "1\u00a0小时 2\u00a0分钟"],
    ["en-US", 3600, "1\u00a0hr"],
  ] as const)("a duration in %s of %i s reads %j", (locale, s, want) => {
    expect(durationText(s, locale)).toBe(want);
  });

  it.each(["en-US", "ru-RU", "zh-CN"])("a near date in %s writes its time of day as the rest of the window: two-digit, 24-hour", (locale) => {
    const now = new Date(2026, 11, 17, 9, 0);
    expect(nearDate(new Date(2026, 11, 17, 2, 14), now, locale)).toMatch(/ 02:14$/);
    expect(nearDate(new Date(2026, 2, 3, 14, 5), now, locale)).toMatch(/ 14:05$/);
  });
});

describe("shortcuts", () => {
  const key = (k: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>> = {}) => ({
    key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods,
  });
  it.each([
    [key("1", { ctrlKey: true }), "overview"],
    [key("4", { ctrlKey: true }), "ignore"],
    [key(",", { ctrlKey: true }), "settings"],
    [key("k", { ctrlKey: true, altKey: true }), null],
    [key("k", { ctrlKey: true, shiftKey: true }), null],
    [key("D", { ctrlKey: true, shiftKey: true }), "dev-panel"],
    [key("Tab", { ctrlKey: true, shiftKey: true }), "previous-tab"],
    [key("ArrowLeft", { altKey: true }), "back"],
  ] as const)("%j is %s", (e, want) => {
    expect(shortcutOf(e, false)).toBe(want);
  });
  it("only the developer panel while the sign-in overlay is open", () => {
    expect(shortcutOf(key("1", { ctrlKey: true }), false, true)).toBeNull();
    expect(shortcutOf(key("d", { ctrlKey: true, shiftKey: true }), false, true)).toBe("dev-panel");
  });
});

describe("scenarios and gates", () => {
  it("has twelve scenarios; live is empty; the URL chooses", () => {
    expect(SCENARIOS).toHaveLength(12);
    expect(switchesOf("live")).toMatchObject({ demoData: false, signedIn: false, computers: "none", firstSteps: [] });
    expect(switchesOf("error")).toMatchObject({ serviceState: "degraded", maintenance: "active", alerts: ["host_key_changed"] });
    expect(switchesOf("many")).toMatchObject({ computers: "many", updateAvailable: true, signedIn: true });
    expect(switchesOf("outage")).toMatchObject({ serviceState: "outage", maintenance: "none", signedIn: true });
    expect(scenarioFrom("bogus", true)).toBe("live");
    expect(scenarioFrom(null, false)).toBe("normal");
    expect(scenarioFrom("hosting", true)).toBe("hosting");
  });

  it("asks a gate once and counts a failure as false", async () => {
    let asked = 0;
    const g = new Gate(() => (asked++, Promise.reject(new Error("down"))), readEngineFlags, { host: false, viewer: false });
    expect(await g.get()).toEqual({ host: false, viewer: false });
    await g.get();
    expect(asked).toBe(1);
    expect(readEngineFlags(true)).toEqual({ host: true, viewer: true });
    expect(readEngineFlags({ host: true })).toEqual({ host: true, viewer: false });
  });
});

import { effectiveTier, frameIntervals, isStutter, machineTier, motionLevel, rendererName, StutterWatch } from "../src/shell/motion";
import { addCountedSecurityEvent, addSecurityEvent, COALESCE_MS, localEventId, OTHERS_KEEP, readSecurityEvents, TURNED_AWAY_ROWS } from "../src/shell/history";

describe("motion and tier", () => {
  it.each([
    ["auto", "llvmpipe (LLVM 15.0.6, 256 bits)", "linux", 0, "c"],
    ["high", "llvmpipe (LLVM 15.0.6, 256 bits)", "linux", 0, "a"],
    ["auto", "Mesa Intel(R) UHD", "linux", 0, "b"],
    ["auto", "ANGLE (NVIDIA)", "windows", 0, "a"],
    ["auto", "ANGLE (NVIDIA)", "windows", 1, "b"],
    ["auto", "ANGLE (NVIDIA)", "windows", 2, "c"],
    ["economy", "ANGLE (NVIDIA)", "macos", 0, "c"],
    ["auto", "Google SwiftShader", "windows", 0, "c"],
  ] as const)("%s on %s (%s, %i stutters) is tier %s", (setting, renderer, platform, stutters, tier) => {
    expect(effectiveTier(setting, machineTier(renderer, platform), stutters)).toBe(tier);
  });
  it("takes the renderer's name from the shell where the page is drawn without GL (no WebGL to ask)", () => {
    vi.stubGlobal("window", { __QUIL_RENDERER__: "llvmpipe (LLVM 15.0.6, 256 bits)" });
    try {
      expect(rendererName()).toBe("llvmpipe (LLVM 15.0.6, 256 bits)");
      expect(machineTier(rendererName(), "linux")).toBe("c");
    } finally {
      vi.unstubAllGlobals();
    }
  });
  it("reads the level and measured stutters", () => {
    expect(motionLevel("off", false)).toBe("off");
    expect(motionLevel(null, true)).toBe("reduced");
    expect(motionLevel("on", false)).toBe("full");
    expect(isStutter(Array(59).fill(50))).toBeNull();
    expect(isStutter([...Array(57).fill(16), 40, 40, 40])).toBe(false);
    expect(isStutter([...Array(56).fill(16), 40, 40, 40, 40])).toBe(true);
  });

  // Frames that arrive every `gaps[i % gaps.length]` ms, each a little after the request.
  const frames = (gaps: number[]) => {
    let t = 1000;
    let n = 0;
    return (f: (t: number) => void) => {
      const at = (t += gaps[n++ % gaps.length]!);
      setTimeout(() => f(at), 0);
      return n;
    };
  };
  it("records the frame intervals of about a second, longer while frames are dropped, two seconds at most", async () => {
    const smooth = await frameIntervals(frames([16.7]));
    expect(smooth.length).toBe(60);
    expect(isStutter(smooth)).toBe(false);
    // Every tenth frame dropped: watched until the 60th interval, and a stutter.
    const dropping = await frameIntervals(frames([...Array(9).fill(16.7), 33.4]));
    expect(dropping.length).toBe(60);
    expect(isStutter(dropping)).toBe(true);
    // 30 frames a second give their 60 intervals in two seconds; 20 a second give too few to tell.
    expect(isStutter(await frameIntervals(frames([33.4])))).toBe(true);
    const slow = await frameIntervals(frames([50]));
    expect(slow.length).toBe(40);
    expect(isStutter(slow)).toBeNull();
  });
  it("a stuttering page steps the tier down, once per measured stutter, only when asked with full motion and auto", async () => {
    const heard: number[] = [];
    let intervals = Array(66).fill(30);
    let measured = 0;
    const watch = new StutterWatch((n) => heard.push(n), async () => (measured++, intervals));
    await watch.ask("reduced", "auto");
    await watch.ask("full", "high");
    await watch.ask("full", "economy");
    expect(measured).toBe(0);
    // Asked twice at once: one measurement.
    await Promise.all([watch.ask("full", "auto"), watch.ask("full", "auto")]);
    expect([measured, heard]).toEqual([1, [1]]);
    expect(effectiveTier("auto", "a", watch.count)).toBe("b");
    intervals = Array(66).fill(16);
    await watch.ask("full", "auto");
    expect(heard).toEqual([1]);
    intervals = Array(66).fill(30);
    await watch.ask("full", "auto");
    expect(heard).toEqual([1, 2]);
    expect(effectiveTier("auto", "a", watch.count)).toBe("c");
    // A failed measurement lets the next one run.
    const failing = new StutterWatch(() => {}, () => Promise.reject(new Error("gone")));
    await failing.ask("full", "auto");
    await failing.ask("full", "auto");
    expect(failing.count).toBe(0);
  });
});

describe("security history", () => {
  const now = Date.parse("2026-12-15T12:00:00Z");
  const ev = (id: string, daysAgo: number) => ({
    id, at: new Date(now - daysAgo * 86_400_000).toISOString(), kind: "request_declined", subject: null, address: "482913507",
  });
  it("reads a list with one malformed entry as empty; the next event replaces it", () => {
    const stored = [ev("a", 1), { id: "b", at: "yesterday", kind: 3 }];
    expect(readSecurityEvents(stored, now)).toEqual([]);
    const next = addSecurityEvent(stored, { ...ev("c", 0), count: null, first_contact: false }, now);
    expect(next.map((e) => e.id)).toEqual(["c"]);
  });
  const at = (ms: number) => new Date(now + ms).toISOString();
  // What the host turned away: the key it presented, a name and a node id of its own choosing.
  const away = (id: string, ms: number, key: string | null, subject: string | null, from = "192.0.2.7:1", kind = "blocked_retry") => ({
    id, at: at(ms), kind, subject, address: null, count: null, first_contact: false, from_unverified: from, ...(key ? { key } : {}),
  });
  const own = (id: string, ms: number, kind: string, subject: string | null = null) => ({
    id, at: at(ms), kind, subject, address: null, count: null, first_contact: false,
  });
  it("counts what the host turned away by the key presented, whatever name and address come with it", () => {
    const keyA = "0a1b-2c3d-4e5f", keyB = "1111-2222-3333";
    let list: unknown = [];
    // One key renaming itself at every try is one row, with the latest address; two keys with one
    // name are two rows.
    list = addCountedSecurityEvent(list, away("a", 0, keyA, "b-000", "127.0.0.99:1"), now);
    list = addCountedSecurityEvent(list, away("b", 1000, keyA, "b-001", "127.0.0.98:2"), now + 1000);
    list = addCountedSecurityEvent(list, away("c", 2000, keyB, "b-000", "192.0.2.8:3"), now + 2000);
    list = addCountedSecurityEvent(list, away("d", 3000, keyA, "b-002", "127.0.0.97:4"), now + 3000);
    // Another kind under the same key is a row of its own; a later time makes a new one.
    list = addCountedSecurityEvent(list, away("e", 4000, keyA, "x", "192.0.2.9:5", "password_stale"), now + 4000);
    list = addCountedSecurityEvent(list, away("f", 3000 + COALESCE_MS, keyB, "b-000", "192.0.2.8:6"), now + 3000 + COALESCE_MS);
    // An older host's reports without a key: one row per kind, not one per name.
    const later = 4000 + COALESCE_MS;
    list = addCountedSecurityEvent(list, away("g", later, null, "n-1"), now + later);
    list = addCountedSecurityEvent(list, away("h", later + 1, null, "n-2"), now + later + 1);
    const read = readSecurityEvents(list, now + later + 1);
    expect(read.map((e) => [e.id, e.subject, e.count, e.from_unverified, e.key ?? null])).toEqual([
      ["g", "n-1", 2, "192.0.2.7:1", null],
      ["f", "b-000", null, "192.0.2.8:6", keyB],
      ["e", "x", null, "192.0.2.9:5", keyA],
      ["a", "b-000", 3, "127.0.0.97:4", keyA],
      ["c", "b-000", null, "192.0.2.8:3", keyB],
    ]);
    // Thousands of tries under one key stay one row.
    let flood: unknown = [];
    for (let i = 0; i < 2000; i++) flood = addCountedSecurityEvent(flood, away(`x${i}`, i, keyA, `b-${i}`), now + i);
    expect(readSecurityEvents(flood, now + 2000).map((e) => e.count)).toEqual([2000]);
    // So do a viewer's tries of a password locked away here.
    let locked: unknown = [];
    for (let i = 0; i < 50; i++) locked = addCountedSecurityEvent(locked, away(`l${i}`, i, keyA, "laptop", "192.0.2.7:1", "password_locked"), now + i);
    expect(readSecurityEvents(locked, now + 50).map((e) => [e.kind, e.count])).toEqual([["password_locked", 50]]);
  });
  it("lets what the host turned away add a few rows in a window and count the rest on one", () => {
    let list: unknown = [];
    for (let i = 0; i < 40; i++) list = addCountedSecurityEvent(list, away(`k${i}`, i * 1000, `0000-0000-${String(i).padStart(4, "0")}`, "x"), now + i * 1000);
    const read = readSecurityEvents(list, now + 40_000);
    expect(read.filter((e) => e.kind === "blocked_retry")).toHaveLength(TURNED_AWAY_ROWS);
    const rest = read.filter((e) => e.kind === "turned_away_more");
    expect(rest.map((e) => [e.count, e.subject, e.from_unverified ?? null, e.key ?? null])).toEqual([[40 - TURNED_AWAY_ROWS, null, null, null]]);
    // A key already on a row is still counted there.
    list = addCountedSecurityEvent(list, away("again", 41_000, "0000-0000-0001", "y"), now + 41_000);
    expect(readSecurityEvents(list, now + 41_000).find((e) => e.id === "k1")?.count).toBe(2);
  });
  it("never lets others' rows push the person's own out of the 200", () => {
    // The attack as it was seen: a blocked key asking every 1.2 s under a new name each time, a second
    // key dialling with a password every second, for 7.5 minutes, after the person's own entries.
    let list: unknown = [own("mine-1", -60_000, "viewer_blocked", "mallory"), own("mine-2", -50_000, "address_fixed"), own("mine-3", -40_000, "session_accepted", "Anna")];
    let t = 0;
    for (let i = 0; t < 450_000; i++, t = i * 600) {
      const e = i % 2 === 0
        ? away(`bl${i}`, t, "0a1b-2c3d-4e5f", `b-${String(i).padStart(3, "0")}`, `127.0.0.99:${5000 + i}`)
        : away(`pw${i}`, t, `aaaa-bbbb-${String(i % 10000).padStart(4, "0")}`, `p-${i}`, "127.0.0.1:9", "password_stale");
      list = addCountedSecurityEvent(list, e, now + t);
    }
    const read = readSecurityEvents(list, now + t);
    expect(read.length).toBeLessThanOrEqual(2 * (TURNED_AWAY_ROWS + 1) + 3);
    for (const id of ["mine-1", "mine-2", "mine-3"]) expect(read.some((e) => e.id === id), id).toBe(true);
    // Whatever the host turned away over days, the 200 take others' rows out first, oldest first.
    const mine = Array.from({ length: 150 }, (_, i) => own(`own${i}`, -i * 60_000, "requests_on"));
    const theirs = Array.from({ length: 150 }, (_, i) => away(`their${i}`, 1000 + i, `0000-0000-${String(i).padStart(4, "0")}`, "x"));
    const kept = readSecurityEvents([...mine, ...theirs], now + 200_000);
    expect(kept).toHaveLength(200);
    expect(kept.filter((e) => e.kind === "requests_on")).toHaveLength(150);
    expect(kept.filter((e) => e.kind === "blocked_retry").map((e) => e.id)).toEqual(
      Array.from({ length: 50 }, (_, i) => `their${149 - i}`),
    );
  });
  it("counts a flood on its rows in a log the person has nearly filled", () => {
    // 195 of the person's own rows, then for ten minutes a blocked key asking again every 1.2 s and a
    // fresh key trying a password in between.
    let list: unknown = Array.from({ length: 195 }, (_, i) => own(`own${i}`, -(i + 1) * 60_000, i === 0 ? "viewer_blocked" : "requests_on", "mallory"));
    let t = 0;
    let blocked = 0;
    let fresh = 0;
    for (let i = 0; (t = i * 600) < 600_000; i++) {
      const e = i % 2 === 0
        ? (blocked++, away(`bl${i}`, t, "0a1b-2c3d-4e5f", `mallory-${i}`, `127.0.0.99:${5000 + i}`))
        : (fresh++, away(`pw${i}`, t, `aaaa-bbbb-${String(i).padStart(4, "0")}`, `p-${i}`, "127.0.0.1:9", "password_stale"));
      list = addCountedSecurityEvent(list, e, now + t);
    }
    const read = readSecurityEvents(list, now + t);
    expect(read.filter((e) => e.id.startsWith("own"))).toHaveLength(195);
    // The blocked key's row counts every try; the fresh keys fill the rest of the few rows and the
    // counting row takes what comes after.
    expect(read.filter((e) => e.kind === "blocked_retry").map((e) => e.count)).toEqual([blocked]);
    const stale = read.filter((e) => e.kind === "password_stale");
    expect(stale).toHaveLength(TURNED_AWAY_ROWS - 1);
    expect(read.filter((e) => e.kind === "turned_away_more").map((e) => e.count)).toEqual([fresh - stale.length]);
    // Cutting others' rows takes single attempts before the rows that count, each oldest first.
    const counted = Array.from({ length: 10 }, (_, i) => away(`c${i}`, -100_000 - i, `0000-0000-${String(i).padStart(4, "0")}`, "x"));
    const singles = Array.from({ length: OTHERS_KEEP }, (_, i) =>
      away(`s${i}`, -i, `1111-0000-${String(i).padStart(4, "0")}`, "y", "127.0.0.1:9", "password_refused"));
    const cut = readSecurityEvents([...counted, ...singles], now);
    expect(cut).toHaveLength(OTHERS_KEEP);
    expect(cut.filter((e) => e.kind === "blocked_retry")).toHaveLength(10);
    expect(cut.filter((e) => e.kind === "password_refused").map((e) => e.id)).toEqual(
      Array.from({ length: OTHERS_KEEP - 10 }, (_, i) => `s${i}`),
    );
  });
  it("reads the rows it stored before (no key, no unproven address) as they were", () => {
    const stored = [{ id: "old", at: at(-1000), kind: "blocked_retry", subject: "laptop", address: null, count: 3, first_contact: false, from: "192.0.2.7:4" }];
    expect(readSecurityEvents(stored, now)).toEqual([{ ...stored[0] }]);
  });
  it("keeps 90 days, newest first, at most 200", () => {
    const many = Array.from({ length: 250 }, (_, i) => ev(`e${i}`, i * 0.3));
    const read = readSecurityEvents([ev("old", 91), ...many.reverse()], now);
    expect(read).toHaveLength(200);
    expect(read[0]!.id).toBe("e0");
    expect(read.some((e) => e.id === "old")).toBe(false);
    expect(read[0]!.first_contact).toBe(false);
  });
  it("names local events by time and chance", () => {
    expect(localEventId(now, () => 0.5)).toBe(`local-${now.toString(36)}-${Math.floor(0.5 * 36 ** 6).toString(36)}`);
  });
});

import { addressItem, matchComputers, matchSections, rankByWord, wholeWordIn } from "../src/shell/palette";

describe("command palette", () => {
  it.each([
    ["482-913.507", { kind: "connect", address: "482913507", shown: "482 913 507" }],
    ["482 913 507", { kind: "connect", address: "482913507", shown: "482 913 507" }],
    ["48291350", { kind: "need-digits" }],
    ["082913507", { kind: "need-digits" }],
    ["12", { kind: "need-digits" }],
    ["office", null],
    ["", null],
  ] as const)("%j offers %j", (text, want) => {
    expect(addressItem(text)).toEqual(want);
  });

  it("lists no sections for text with a digit; folds case, ё and blanks", () => {
    const sections = [{ name: "Журнал безопасности" }, { name: "Настройки" }, { name: "Security log" }];
    expect(matchSections("12", sections)).toEqual([]);
    expect(matchSections("log2", sections)).toEqual([]);
    expect(matchSections("  security   LOG ", sections)).toEqual([{ name: "Security log" }]);
    expect(matchSections("", sections)).toHaveLength(3);
  });

  it("matches computers by address digits or text, at most six, not the address item's", () => {
    const pcs = Array.from({ length: 9 }, (_, i) => ({
      id: `c${i}`, name: i === 0 ? "Ёлка" : `Office ${i}`, address: `48291350${i}`, favorite: i < 2,
    }));
    expect(matchComputers("", pcs).map((c) => c.id)).toEqual(["c0", "c1"]);
    expect(matchComputers("елка", pcs).map((c) => c.id)).toEqual(["c0"]);
    expect(matchComputers("482 913", pcs)).toHaveLength(6);
    expect(matchComputers("482913503", pcs).map((c) => c.id)).toEqual([]);
    expect(matchComputers("office 3", pcs).map((c) => c.id)).toEqual(["c3"]);
  });

  it.each([
    ["add", "Add a computer", true],
    ["add", "Copy this computer's address", false],
    ["ADD  A", "Add a computer", true],
    ["comp", "Add a computer", false],
    ["computer", "Copy this computer's address", true],
    ["добав", "Добавить компьютер", false],
    ["адрес", "Скопировать адрес этого компьютера", true],
    ["ёлка", "Елка на даче", true],
    ["添加", "添加电脑", true],
    ["电脑", "复制此电脑的地址", true],
    ["", "Add a computer", false],
  ] as const)("%j is a whole word of %j: %j", (typed, label, want) => {
    expect(wholeWordIn(typed, label)).toBe(want);
  });

  it("offers the whole-word matches first, each group in its own order", () => {
    const labels = ["Office add-ons", "Copy this computer's address", "Add a computer", "Address book helper"];
    expect(rankByWord("add", labels, (l) => l)).toEqual(["Office add-ons", "Add a computer", "Copy this computer's address", "Address book helper"]);
    expect(rankByWord("addr", labels, (l) => l)).toEqual(labels);
    expect(rankByWord("  ", labels, (l) => l)).toEqual(labels);
  });
});

import { channel, emitTo, invoke, listen } from "../src/shell/bridge";

describe("bridge", () => {
  it("does nothing outside the shell", async () => {
    await expect(invoke("auth_me")).rejects.toThrow("no bridge");
    expect(channel(() => {})).toBeUndefined();
    expect(typeof listen("menu://about", () => {})).toBe("function");
    expect(await emitTo("main", "x")).toBe(false);
  });

  it("hands the shell's payloads to listeners and emits where the shell can", async () => {
    const seen: unknown[] = [];
    const emitted: unknown[] = [];
    vi.stubGlobal("window", {
      __QUIL__: {
        invoke: () => Promise.resolve(null),
        listen: (_e: string, h: (e: { event: string; payload: unknown }) => void) => (h({ event: "e", payload: { what: 1 } }), () => {}),
        channel: () => "__CHANNEL__:7",
        emit: (...a: unknown[]) => (emitted.push(a), Promise.resolve(null)),
      },
    });
    listen("e", (p) => seen.push(p));
    expect(channel(() => {})).toBe("__CHANNEL__:7");
    expect(await emitTo("pill", "pill://data", { a: 1 })).toBe(true);
    vi.unstubAllGlobals();
    expect(seen).toEqual([{ what: 1 }]);
    expect(emitted).toEqual([["pill", "pill://data", { a: 1 }]]);
  });
});
