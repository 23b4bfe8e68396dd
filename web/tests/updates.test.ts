// The update state machine and the status readings: tables of the edge cases, on a test clock.
import { describe, expect, it } from "vitest";
import {
  justUpdated,
  megabytes,
  percent,
  updateBanner,
  UpdateMachine,
  UpdatesNotSetUp,
  type Progress,
  type UpdateInfo,
  type UpdaterPort,
} from "../src/shell/updates";
import {
  downloadLinksOr,
  maintenanceBanner,
  maintenanceKey,
  maintenanceMessage,
  readMaintenance,
  readWhatsNew,
  serverUnreachable,
  StatusReads,
} from "../src/shell/status";
import { cycleTab, HOME, tabKey } from "../src/shell/tabs";
import { maintenanceItemId, markRead, readIds, updateItemId, withRead } from "../src/shell/notifications";

// An updater whose answers the test hands out one by one.
class FakeUpdater implements UpdaterPort {
  checks: ((v: UpdateInfo | null | Error) => void)[] = [];
  progress: ((p: Progress) => void) | null = null;
  finishDownload: ((ok: boolean) => void) | null = null;
  installs = 0;
  installFails = false;
  channels: string[] = [];
  check(channel: "beta" | "stable") {
    this.channels.push(channel);
    return new Promise<UpdateInfo | null>((resolve, reject) =>
      this.checks.push((v) => (v instanceof Error ? reject(v) : resolve(v))),
    );
  }
  download(onProgress: (p: Progress) => void) {
    this.progress = onProgress;
    return new Promise<void>((resolve, reject) => (this.finishDownload = (ok) => (ok ? resolve() : reject(new Error("503")))));
  }
  install() {
    this.installs += 1;
    return this.installFails ? Promise.reject(new Error("install failed")) : Promise.resolve();
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const UPDATE: UpdateInfo = { version: "1.0.60", size_bytes: 1000, mandatory: false, notes_url: "" };

function setup(opts: { auto?: boolean } = {}) {
  const up = new FakeUpdater();
  let now = 1_000_000;
  const restarted: string[] = [];
  const logs: string[] = [];
  const m = new UpdateMachine({
    updater: up,
    now: () => now,
    autoUpdate: () => opts.auto ?? false,
    channel: () => "beta",
    restarted: (v) => restarted.push(v),
    log: (l) => logs.push(l),
  });
  return { up, m, restarted, logs, advance: (ms: number) => (now += ms), now: () => now };
}

describe("update machine", () => {
  it("starts checking and settles on idle, available or error", async () => {
    for (const [answer, kind] of [
      [null, "idle"],
      [UPDATE, "available"],
      [new Error("network"), "error"],
      // This copy has no updater: said as such, never as up to date or as a failure.
      [new UpdatesNotSetUp(), "unset"],
    ] as const) {
      const { up, m } = setup();
      expect(m.state.kind).toBe("checking");
      const done = m.start();
      up.checks[0]!(answer);
      await done;
      expect(m.state.kind).toBe(kind);
      expect(up.channels).toEqual(["beta"]);
    }
  });

  it("a failed periodic check leaves the state as it was", async () => {
    const { up, m, advance } = setup();
    let p = m.start();
    up.checks[0]!(null);
    await p;
    const idle = m.state;
    advance(1_800_000);
    p = m.periodic();
    up.checks[1]!(new Error("x"));
    await p;
    expect(m.state).toBe(idle);  // keeps the time of the last good check

    p = m.check();
    up.checks[2]!(UPDATE);
    await p;
    p = m.periodic();
    up.checks[3]!(new Error("x"));
    await p;
    expect(m.state.kind).toBe("available");

    // Without an updater every check, periodic or asked for, says so.
    const unset = setup();
    p = unset.m.start();
    unset.up.checks[0]!(new UpdatesNotSetUp());
    await p;
    p = unset.m.periodic();
    unset.up.checks[1]!(new UpdatesNotSetUp());
    await p;
    expect(unset.m.state.kind).toBe("unset");
  });

  it("a mandatory update downloads at once even with automatic updates off", async () => {
    const { up, m } = setup({ auto: false });
    const p = m.start();
    up.checks[0]!({ ...UPDATE, mandatory: true });
    await flush();
    expect(m.state.kind).toBe("downloading");
    expect(updateBanner(m.state, false)).toBeNull();  // nothing shows while it downloads
    up.finishDownload!(true);
    await p;
    expect(m.state.kind).toBe("ready");
    expect(updateBanner(m.state, true)).toEqual({ kind: "ready", version: "1.0.60", mandatory: true });
  });

  it("drops a check answer that arrives while a download runs, and checks nothing meanwhile", async () => {
    const { up, m } = setup();
    let p = m.start();
    up.checks[0]!(UPDATE);
    await p;
    const slow = m.periodic();  // started while available...
    const download = m.download();  // ...then the download starts
    up.checks[1]!(null);
    await slow;
    expect(m.state.kind).toBe("downloading");
    await m.periodic();
    await m.check();
    expect(up.checks.length).toBe(2);
    up.finishDownload!(true);
    await download;
    expect(m.state.kind).toBe("ready");
  });

  it("shows progress at most every 100 ms, the completing message always, the checked size for total 0", async () => {
    const { up, m, advance } = setup();
    let p = m.start();
    up.checks[0]!(UPDATE);
    await p;
    p = m.download();
    const seen = () => (m.state.kind === "downloading" ? [m.state.received, m.state.total] : m.state.kind);
    up.progress!({ received: 100, total: 0 });
    expect(seen()).toEqual([100, 1000]);  // the checked size
    advance(50);
    up.progress!({ received: 200, total: 0 });
    expect(seen()).toEqual([100, 1000]);
    advance(50);
    up.progress!({ received: 300, total: 0 });
    expect(seen()).toEqual([300, 1000]);
    advance(1);
    up.progress!({ received: 1000, total: 0 });
    expect(seen()).toEqual([1000, 1000]);
    advance(200);
    up.progress!({ received: 1500, total: 0 });  // more than the checked size: the total follows
    expect(seen()).toEqual([1500, 1500]);
    up.finishDownload!(false);
    await p;
    expect(m.state.kind).toBe("error");
  });

  it("a restart installs once; a failed install stays ready and reaches the log", async () => {
    const { up, m, restarted, logs } = setup({ auto: true });
    const p = m.start();
    up.checks[0]!(UPDATE);
    await flush();
    up.finishDownload!(true);
    await p;
    up.installFails = true;
    await m.restart();
    expect(m.state.kind).toBe("ready");
    expect(logs[0]).toMatch(/^unhandled: /);
    up.installFails = false;
    await m.restart();
    expect(m.version).toBe("1.0.60");
    expect(m.state.kind).toBe("idle");
    expect(restarted).toEqual(["1.0.60"]);
    await m.restart();
    expect(up.installs).toBe(2);
  });

  it("checks again on showing only ten minutes after the last check started", async () => {
    const { up, m, advance } = setup();
    const p = m.start();
    up.checks[0]!(null);
    await p;
    advance(599_999);
    await m.shown();
    expect(up.checks.length).toBe(1);
    advance(1);
    const again = m.shown();
    expect(up.checks.length).toBe(2);
    up.checks[1]!(null);
    await again;
  });

  it("reads seen-version, sizes and percentages", () => {
    expect(justUpdated(undefined, "1.0.59")).toBe(false);  // first start: no toast
    expect(justUpdated("", "1.0.59")).toBe(false);
    expect(justUpdated("1.0.59", "1.0.59")).toBe(false);
    expect(justUpdated("1.0.58", "1.0.59")).toBe(true);
    expect(justUpdated(58, "1.0.59")).toBe(false);
    expect(megabytes(48_300_000, "en-US")).toBe("48.3");
    expect(megabytes(48_300_000, "ru-RU")).toBe("48,3");
    expect(percent(0, 0)).toBe(0);
    expect(percent(50, 0)).toBe(100);
    expect(percent(1, 3)).toBe(33);
    expect(updateBanner({ kind: "available", update: UPDATE }, true)).toBeNull();
    expect(updateBanner({ kind: "downloading", update: UPDATE, received: 1, total: 2 }, false)).toBeNull();
  });
});

describe("service status", () => {
  const HOUR = 3_600_000;
  const now = Date.UTC(2026, 11, 15, 12, 0);
  const scheduled = (ahead: number) =>
    readMaintenance({ maintenance: { state: "scheduled", starts_at: new Date(now + ahead).toISOString() } });

  it("shows a scheduled maintenance from 24 hours ahead until dismissed", () => {
    expect(maintenanceBanner(scheduled(25 * HOUR), now, [])).toBeNull();
    expect(maintenanceBanner(scheduled(25 * HOUR), now + HOUR, [])).toBe("scheduled");
    expect(maintenanceBanner(scheduled(-HOUR), now, [])).toBe("scheduled");
    const m = scheduled(HOUR);
    expect(maintenanceBanner(m, now, [maintenanceKey(m)])).toBeNull();
    expect(maintenanceBanner(scheduled(2 * HOUR), now, [maintenanceKey(m)])).toBe("scheduled");  // another start
    expect(maintenanceBanner(readMaintenance({ maintenance: { state: "active" } }), now, ["maintenance-"])).toBe("active");
  });

  it("reads only what it knows of the document", () => {
    for (const doc of [null, [], "ok", { maintenance: 5 }, { maintenance: { state: "later" } }])
      expect(readMaintenance(doc).state).toBe("none");
    const m = readMaintenance({ maintenance: { state: "active", ends_at: "bad", message: { en: "E", ru: "Р", zh: 3 } } });
    expect(m.endsAt).toBeNull();
    expect(maintenanceMessage(m, "en")).toBe("E");
    expect(maintenanceMessage(m, "zh")).toBe("Р");
    expect(maintenanceMessage(readMaintenance({ maintenance: { state: "active" } }), "en")).toBeNull();
  });

  it("counts failed reads; the server banner from the second failure on", () => {
    const r = new StatusReads();
    r.ok({ a: 1 });
    r.failed();
    expect(serverUnreachable(r.failures, true, false)).toBe(false);
    r.failed();
    expect(r.last).toEqual({ a: 1 });
    expect(serverUnreachable(r.failures, true, false)).toBe(true);
    expect(serverUnreachable(r.failures, false, false)).toBe(false);
    expect(serverUnreachable(r.failures, true, true)).toBe(false);
    r.ok(null);
    expect(r.failures).toBe(0);
  });

  it("falls back to the built-in download links and reads what's new", () => {
    expect(downloadLinksOr(null).linux).toBe("https://api.quilmar.app/v1/app/download/linux");
    expect(downloadLinksOr({ mac: "m", windows: "w", linux: "l" })).toEqual({ mac: "m", windows: "w", linux: "l" });
    expect(downloadLinksOr({ mac: "m" }).mac).toBe("https://api.quilmar.app/v1/app/download/mac");
    expect(readWhatsNew([])).toBeNull();
    expect(readWhatsNew({ version: "1.0.59", items: [{ title: "A", body: "B" }, { title: 1 }] })).toEqual({
      version: "1.0.59",
      items: [{ title: "A", body: "B" }],
    });
  });
});

describe("tab strip keys", () => {
  const tabs = [
    { id: "a", name: "Office" },
    { id: "b", name: "Laptop" },
    { id: "c", name: "Mum" },
  ];
  it("moves the focus cyclically and to either end", () => {
    const cases: [string, string, boolean, string][] = [
      ["ArrowRight", "c", false, HOME],
      ["ArrowLeft", HOME, false, "c"],
      ["ArrowRight", HOME, false, "a"],
      ["Home", "b", false, HOME],
      ["End", HOME, false, "c"],
    ];
    for (const [key, from, altKey, to] of cases) expect(tabKey({ key, altKey }, from, tabs)).toEqual({ kind: "focus", id: to });
  });
  it("closes a session tab and focuses the one before it; the home tab stays", () => {
    expect(tabKey({ key: "Delete", altKey: false }, "a", tabs)).toEqual({ kind: "close", id: "a", focus: HOME });
    expect(tabKey({ key: "Backspace", altKey: false }, "c", tabs)).toEqual({ kind: "close", id: "c", focus: "b" });
    expect(tabKey({ key: "Delete", altKey: false }, HOME, tabs).kind).toBe("none");
  });
  it("moves a session tab one place and announces its place counting the home tab", () => {
    const r = tabKey({ key: "ArrowLeft", altKey: true }, "b", tabs);
    expect(r).toEqual({
      kind: "move",
      tabs: [tabs[1], tabs[0], tabs[2]],
      announce: { name: "Laptop", position: 2, total: 4 },
    });
    expect(tabKey({ key: "ArrowRight", altKey: true }, "c", tabs).kind).toBe("none");  // the last stays
    expect(tabKey({ key: "ArrowLeft", altKey: true }, "a", tabs).kind).toBe("none");  // not past home
    expect(tabKey({ key: "ArrowRight", altKey: true }, HOME, tabs).kind).toBe("none");
  });
  it("cycles with Ctrl+Tab through the home tab", () => {
    expect(cycleTab("c", tabs, 1)).toBe(HOME);
    expect(cycleTab(HOME, tabs, -1)).toBe("c");
    expect(cycleTab(HOME, [], 1)).toBe(HOME);
  });
});

describe("notifications read state", () => {
  it("keeps each id once, the newest 300, and a changed item is a new id", () => {
    let read: string[] = [];
    for (let i = 0; i < 305; i++) read = withRead(read, [`n${i}`]);
    expect(read.length).toBe(300);
    expect(read[0]).toBe("n5");
    expect(withRead(["a", "b"], ["a", "c", "c"])).toEqual(["b", "a", "c"]);
    const u = { version: "1.0.60" };
    expect(updateItemId({ kind: "available", update: u })).not.toBe(updateItemId({ kind: "ready", update: u }));
    expect(updateItemId({ kind: "downloading", update: u, received: 0, total: 0 })).toBeNull();
    const m = readMaintenance({ maintenance: { state: "scheduled", starts_at: "2026-12-16T10:00:00Z" } });
    const active = readMaintenance({ maintenance: { state: "active", starts_at: "2026-12-16T10:00:00Z" } });
    expect(maintenanceItemId(m)).not.toBe(maintenanceItemId(active));
    expect(maintenanceItemId(readMaintenance(null))).toBeNull();
  });
  it("reads a damaged entry as nothing read", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) };
    store.set("tervane.notifications.read", "{not json");
    expect(readIds(storage)).toEqual([]);
    store.set("tervane.notifications.read", JSON.stringify(["a", 3, "b"]));
    expect(readIds(storage)).toEqual(["a", "b"]);
    expect(markRead(storage, ["c"])).toEqual(["a", "b", "c"]);
  });
});
