import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { memoryBook } from "../src/viewer/book";
import { compareVersions, isOlder, olderCopy, parseControl, sizeText } from "../src/viewer/control";
import { endedLineKey, endReasonOf, hostEndedToast } from "../src/viewer/ended";
import { SessionEvents, transferRate, type KeyedToast } from "../src/viewer/events";
import {
  closeSession,
  cornerRadii,
  EMPTY_LIST,
  initialSession,
  openSession,
  pictureRound,
  qualityOf,
  readPictures,
  statsChange,
  readStats,
  storePicture,
  surfaceRect,
  updateSession,
  type Session,
  type SessionsList,
  connectedToastKey,
} from "../src/viewer/sessions";
import { EVENTS_RETRY_MS, lateEvents } from "../src/viewer/useViewer";
import { heldPicture, readOpenViews, reopenedTab } from "../src/viewer/reopen";

const session = (id: string, extra: Partial<Session> = {}): Session => ({
  ...initialSession({ id, target: { address: "123456789" }, path: "direct", agent: null }, true, 0),
  ...extra,
});

describe("sessions list", () => {
  const three = (active: string): SessionsList => ({ sessions: [session("a"), session("b"), session("c")], active, immersive: true });
  it.each([
    ["b", "b", "c"],
    ["c", "c", "b"],
    ["a", "b", "b"],
    ["b", "home", "home"],
  ])("closing %s while %s is active activates %s", (closed, active, want) => {
    expect(closeSession(three(active), closed).active).toBe(want);
  });
  it("ends full screen with the last tab and ignores an id that is not open", () => {
    let l: SessionsList = { ...EMPTY_LIST, sessions: [session("a")], active: "a", immersive: true };
    expect(closeSession(l, "zz")).toBe(l);
    expect(updateSession(l, "zz", () => ({ viewOnly: true }))).toBe(l);
    l = closeSession(l, "a");
    expect(l).toEqual({ sessions: [], active: "home", immersive: false });
  });
  it("adds an id once, focusing on request", () => {
    let l = openSession(EMPTY_LIST, session("a"), false);
    l = openSession(l, session("a", { viewOnly: true }), true);
    expect(l.sessions.length).toBe(1);
    expect(l.sessions[0]!.viewOnly).toBe(false);
    expect(l.active).toBe("a");
  });
  it.each([
    [true, "desktop", 1, false],
    [false, "desktop", 2, true],
    [false, "laptop", 1, true],
  ])("a new tab with statistics %s of a %s has %i displays, all %s", (stats, kind, displays, all) => {
    const s = initialSession({ id: "x", target: { address: "1" }, kind, path: "direct", agent: null }, stats, 5);
    expect(s).toMatchObject({ displays, allDisplays: all, display: 0, quality: "balance", clipboard: true, control: "unknown", startedAt: 5 });
  });
});

describe("sessions found running by a page loaded again", () => {
  it("reads the back end's open views and leaves out what does not read", () => {
    const views = readOpenViews([
      { id: "v-1", address: "123456789", computer: "c-1", agent: null, connected: true, relay: true, runningMs: 61_000, shown: true, everShown: true, state: [["size", "1280x720"], ["os", "linux"]] },
      { id: "v-2", address: "", computer: null, agent: "Helper", attempt: "", connected: false, relay: false, runningMs: -5, shown: false, state: [["size"], ["os", 3], "x"] },
      { id: "v-5", address: "123456789", attempt: "a-5", connected: false },
      { id: "", address: "1" },
      { id: "v-3" },
      null,
      "v-4",
    ]);
    expect(views).toEqual([
      { id: "v-1", address: "123456789", computer: "c-1", agent: null, attempt: null, connected: true, relay: true, runningMs: 61_000, shown: true, everShown: true, state: [["size", "1280x720"], ["os", "linux"]] },
      { id: "v-2", address: "", computer: null, agent: "Helper", attempt: null, connected: false, relay: false, runningMs: 0, shown: false, everShown: false, state: [] },
      { id: "v-5", address: "123456789", computer: null, agent: null, attempt: "a-5", connected: false, relay: false, runningMs: 0, shown: false, everShown: false, state: [] },
    ]);
    for (const bad of [null, {}, "[]", 3]) expect(readOpenViews(bad)).toEqual([]);
  });

  it("names a running view's tab from the book, by its computer else by its address", () => {
    const book = [
      { id: "c-1", name: "Studio", address: "111222333", kind: "laptop", os: "linux" },
      { id: "c-2", name: "Office", address: "444555666" },
    ];
    const base = { agent: null, attempt: null, connected: true, relay: false, runningMs: 0, shown: false, everShown: false, state: [] };
    expect(reopenedTab({ ...base, id: "a", address: "111222333", computer: "c-1" }, book)).toEqual({
      id: "a", target: { address: "111222333", computerId: "c-1", name: "Studio" }, kind: "laptop", os: "linux", path: "direct", agent: null,
    });
    expect(reopenedTab({ ...base, id: "b", address: "444555666", computer: null, relay: true }, book)).toEqual({
      id: "b", target: { address: "444555666", computerId: "c-2", name: "Office" }, path: "relay", agent: null,
    });
    // The picture's size among the held controls, the last one heard; none without a size that reads.
    expect(heldPicture([["os", "linux"], ["size", "1920x1080"], ["size", "1280x720"]])).toEqual({ width: 1280, height: 720 });
    expect(heldPicture([["size", "wide"], ["os", "linux"]])).toBeNull();
    // Not in the book: its address alone.
    expect(reopenedTab({ ...base, id: "c", address: "777888999", computer: null }, book).target).toEqual({ address: "777888999" });
  });
});

describe("quality levels", () => {
  it.each([
    [undefined, "unknown"],
    [Number.NaN, "unknown"],
    [-1, "unknown"],
    [Infinity, "unknown"],
    [0, "good"],
    [30, "good"],
    [30.5, "fair"],
    [80, "fair"],
    [81, "poor"],
  ])("%s ms is %s", (ms, q) => expect(qualityOf(ms)).toBe(q));
  // A path that died keeps its last round trip: nothing for 1.5 s is interrupted, whatever it was.
  it.each([
    [0.4, 0, "good"],
    [0.4, 1_499, "good"],
    [0.4, 1_500, "silent"],
    [120, 20_000, "silent"],
    [undefined, 3_000, "silent"],
    [0.4, Number.NaN, "good"],
  ])("%s ms with nothing for %s ms is %s", (ms, quiet, q) => expect(qualityOf(ms, quiet)).toBe(q));
});

describe("screen area geometry", () => {
  it.each([
    ["a zero width (hidden tab)", { left: 10, top: 10, width: 0, height: 300 }, 1, null],
    ["a negative position", { left: -1, top: 10, width: 100, height: 100 }, 1, null],
    ["past 65535", { left: 65000, top: 0, width: 600, height: 100 }, 1, null],
    ["a NaN size", { left: 0, top: 0, width: Number.NaN, height: 100 }, 1, null],
  ])("%s sends null", (_n, box, dpr, want) => expect(surfaceRect(box, dpr, [6, 6, 6, 6])).toBe(want));

  it("rounds in physical pixels at ratio 1.5 and clamps the radii", () => {
    const r = surfaceRect({ left: 100.4, top: 50, width: 640, height: 360 }, 1.5, [12, 400, -3, Number.NaN])!;
    expect(r.x).toBeCloseTo(100.67, 2);
    expect([r.y, r.width, r.height]).toEqual([50, 640, 360]);
    expect(r.radii).toEqual([12, 180, 0, 0]);
  });

  it("follows the panel's rounded corners near them, 6 elsewhere, square in full screen", () => {
    const panel = { left: 0, top: 0, width: 1000, height: 700 };
    const area = { left: 4, top: 60, width: 992, height: 636 };
    // Top corners are 60 px below the panel's edge: 6; bottom corners 4 px from both edges: 16 - 4.
    expect(cornerRadii(area, panel, [16, 16, 16, 16], false)).toEqual([6, 6, 12, 12]);
    expect(cornerRadii(area, panel, [16, 16, 16, 16], true)).toEqual([0, 0, 0, 0]);
    expect(cornerRadii({ left: 1, top: 1, width: 8, height: 8 }, panel, [16, 16, 16, 16], false)[0]).toBe(4);
  });
});

describe("statistics", () => {
  it("reckons frames a second from the previous answer and keeps a known round-trip time", () => {
    const a = { frames: 300, rtt_ms: 0, path: "relay", recv_kbps: 2400, loss_rate: 0.015, quiet_ms: 40 };
    expect(statsChange(a, { frames: 240, at: 1_000 }, 3_000)).toEqual({ link: { kbps: 2400, fps: 30, lossPct: 1.5 }, path: "relay", quietMs: 40 });
    expect(statsChange({ ...a, rtt_ms: 42 }, undefined, 3_000)).toMatchObject({ rttMs: 42, link: { fps: 0 } });
    expect(readStats({ rtt_ms: 0.4, quiet_ms: 2_500 })?.quiet_ms).toBe(2_500);
  });
  it("takes desktop pictures on every 15th round from the second", () => {
    expect([1, 2, 3, 16, 17, 32].map(pictureRound)).toEqual([false, true, false, false, true, true]);
  });
});

describe("desktop pictures", () => {
  const store = (entries: Record<string, string> = {}) => ({
    getItem: (k: string) => entries[k] ?? null,
    setItem: (k: string, v: string) => void (entries[k] = v),
    entries,
  });
  it("keeps 40, newest first; a 41st drops the oldest", () => {
    const s = store();
    for (let i = 0; i < 41; i++) storePicture(s, i === 0 ? "7" : `k${i}`, { at: new Date(1_000 * i).toISOString(), src: `data:${i}` });
    const all = readPictures(s);
    expect(all.length).toBe(40);
    expect(all[0]![0]).toBe("k40");
    expect(all.some(([k]) => k === "7")).toBe(false);
    storePicture(s, "k5", { at: new Date(99_000).toISOString(), src: "data:new" });
    expect(readPictures(s)[0]).toEqual(["k5", { at: new Date(99_000).toISOString(), src: "data:new" }]);
    expect(readPictures(s).length).toBe(40);
  });
  it.each(["not json", "[1,2]", '{"a":{"src":1}}', "null"])("reads %j as empty", (text) => {
    expect(readPictures(store({ "history.desktops": text }))).toEqual([]);
  });
});

describe("control values", () => {
  const hex = "ab".repeat(32);
  const png = "data:image/png;base64,iVBORw0KGgo=";
  it.each([
    ["files", '{"items":[{"name":"a.txt","kind":"file","size":10}],"offer":3,"paste":true}', { items: [{ name: "a.txt", kind: "file", size: 10 }], offer: 3, paste: true }],
    ["files", '{"items":[],"offer":3}', null],
    ["files", '{"items":[{"kind":"file"}],"offer":3}', null],
    ["files", "{not json", null],
    ["transfer", '{"send":2,"copy":7,"begin":true,"kind":"drag","state":"run","got":5,"total":10}', { dir: "send", n: 2, copy: 7, begin: true, kind: "drag", state: "run", got: 5, total: 10 }],
    ["transfer", '{"save":1,"state":"done","path":"/d/x","error":0}', { dir: "save", n: 1, state: "done", path: "/d/x", error: 0 }],
    ["transfer", '{"save":-1,"got":0,"total":0,"state":"failed","error":"no such session"}', { dir: "save", n: -1, state: "failed", error: 20 }],
    ["transfer", '{"send":1,"save":2,"state":"run"}', null],
    ["transfer", '{"send":1,"state":"paused"}', null],
    ["transfer", '{"send":1,"copy":4294967296,"state":"run"}', null],
    ["dropped", '{"items":3}', { error: null, items: 3 }],
    ["dropped", '{"error":"not-taken"}', { error: "not-taken", items: 0 }],
    ["idle", "30", 30],
    ["idle", "30s", null],
    ["idle", "-5", null],
    ["elevated", "1 Task Manager", { on: true, window: "Task Manager" }],
    ["elevated", "1", { on: true, window: "" }],
    ["elevated", "0", { on: false, window: "" }],
    ["elevated", "yes", null],
    ["mouse-lock", "on", "on"],
    ["mouse-lock", "off", null],
    ["displays", "3 1 0", { count: 3, display: 1, allowAll: false }],
    ["displays", "3 all 0", null],
    ["displays", "3 all 1", { count: 3, display: "all", allowAll: true }],
    ["displays", "17 0 1", null],
    ["displays", "0 0 1", null],
    ["displays", "2 2 1", null],
    ["displays", "2\t1  1", { count: 2, display: 1, allowAll: true }],
    ["displays", "2 1", null],
    ["address", "rotating", { rotating: true }],
    ["address", "fixed", { rotating: false }],
    ["pair", "", "forgets"],
    ["pair", JSON.stringify({ name: "Den", secret: hex, host_key: hex }), { name: "Den", secret: hex, host_key: hex }],
    ["cursor", "none", "none"],
    ["cursor", `4 12 ${png}`, `url("${png}") 4 12, default`],
    ["cursor", `1000 1 ${png}`, "clears"],
    ["cursor", `4  12 ${png}`, "clears"],
    ["cursor", "4 12 data:image/gif;base64,AAAA", "clears"],
    ["size", "1920x1080", { width: 1920, height: 1080 }],
    ["size", "0x1080", null],
    ["size", "1920 x 1080", null],
    ["version", "1.0.58", "1.0.58"],
    ["os", "windows", "windows"],
    ["os", "linux", "linux"],
    ["os", "beos", "clears"],
    ["os", "", "clears"],
    ["device", "laptop", "laptop"],
    ["device", "tablet", null],
  ])("%s %j", (key, value, want) => {
    // "clears" and "forgets": the value is taken, as none.
    const c = parseControl(key, value);
    if (want === null) expect(c).toBe(null);
    else if (want === "clears" || want === "forgets") expect(c).toEqual({ key, value: null });
    else if (typeof want === "object") expect(c?.value).toMatchObject(want);
    else expect(c?.value).toEqual(want);
  });
  it.each([
    [JSON.stringify({ name: "x", secret: "ab".repeat(31) + "a", host_key: hex })],
    [JSON.stringify({ name: "x", secret: "AB".repeat(32), host_key: hex })],
    [JSON.stringify({ name: "x", secret: hex })],
    ["[1]"],
  ])("a malformed pair %s is ignored", (v) => expect(parseControl("pair", v)).toBe(null));
  it("ignores values that are not texts and keys it does not know", () => {
    expect(parseControl("idle", 30)).toBe(null);
    expect(parseControl("mystery", "1")).toBe(null);
  });
});

describe("versions", () => {
  it.each([
    ["1.0.59", "1.0.59", 0],
    ["1.0", "1.0.0", 0],
    ["1.0.58", "1.0.59", -1],
    ["1.1", "1.0.59", 1],
    ["1.0.59-beta.3", "1.0.59", -1],
    ["1.0.59-rc4", "1.0.59-rc10", -1],
    ["2", "1.99.99", 1],
    ["1.0.59.7", "1.0.59", 0],
  ])("%s against %s is %i", (a, b, want) => expect(compareVersions(a, b)).toBe(want));
  it("counts an empty version as older", () => {
    expect(isOlder("", "1.0.59")).toBe(true);
    expect(isOlder("1.0.60", "1.0.59")).toBe(false);
  });
  it.each([
    [5, 6, true],
    [6, 5, false],
    [4294967295, 1, true],
    [1, 4294967295, false],
    [7, 7, false],
  ])("copy %i after %i is older: %s", (next, last, want) => expect(olderCopy(next, last)).toBe(want));
  it.each([
    [0, "0 B"],
    [41, "41 B"],
    [999, "999 B"],
    [1000, "1 kB"],
    [1499, "1 kB"],
    [999_999, "1000 kB"],
    [1_000_000, "1.0 MB"],
    [2_345_678_901, "2.3 GB"],
  ])("%i bytes read %s", (b, want) => {
    const t = (k: string, a?: Record<string, string | number>) => `${a?.size} ${{ "viewer.files.bytes": "B", "viewer.files.kb": "kB", "viewer.files.mb": "MB", "viewer.files.gb": "GB" }[k]}`;
    expect(sizeText(b, t, "en-US")).toBe(want);
  });
  it("reckons a rate only over at least 500 ms within the last 3 s", () => {
    expect(transferRate([{ at: 0, got: 0 }, { at: 400, got: 400 }], 400)).toBe(null);
    expect(transferRate([{ at: 0, got: 0 }, { at: 1_000, got: 5_000 }, { at: 2_000, got: 10_000 }], 2_000)).toBe(5_000);
    expect(transferRate([{ at: 0, got: 0 }, { at: 3_500, got: 100 }, { at: 4_000, got: 600 }], 4_000)).toBe(1_000);
  });
});

// The events of a session against a recorded list, toasts and back end.
function eventsRig(sessions: Session[] = [session("v1", { target: { address: "123456789", computerId: "c1", name: "Den" } })]) {
  let list: SessionsList = { sessions, active: "v1", immersive: false };
  let clock = 0;
  const toasts = new Map<string, KeyedToast>();
  const shown: KeyedToast[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  const book = memoryBook([{ id: "c1", name: "Den", address: "123456789" }]);
  const ev = new SessionEvents({
    list: () => list,
    update: (id, change) => (list = updateSession(list, id, () => change)),
    show: (t) => (toasts.set(t.key, t), shown.push(t)),
    close: (k) => void toasts.delete(k),
    t: (k, a) => (a ? `${k} ${JSON.stringify(a)}` : k),
    locale: "en-US",
    book,
    invoke: async (cmd, args) => void calls.push([cmd, args]),
    hostViewer: () => "Vera's laptop",
    appVersion: "1.0.59",
    localOs: "linux",
    now: () => clock,
  });
  const fire = (key: string, value: unknown, id = "v1") => ev.handle({ id, key, value });
  const advance = async (ms: number) => {
    clock += ms;
    await vi.advanceTimersByTimeAsync(ms);
  };
  return { ev, fire, toasts, shown, calls, book, advance, list: () => list };
}

describe("session control events before their handling has loaded", () => {
  const lateRig = (load?: Parameters<typeof lateEvents>[1]) => {
    let list: SessionsList = { sessions: [session("v1")], active: "v1", immersive: false };
    const deps = {
      list: () => list,
      update: (id: string, change: Partial<Session>) => (list = updateSession(list, id, () => change)),
      show: () => {},
      close: () => {},
      t: (k: string) => k,
      locale: "en-US",
      book: memoryBook([]),
      invoke: async () => {},
      hostViewer: () => "",
      appVersion: "1.0.59",
      localOs: "linux" as const,
      now: () => 0,
    };
    const ev = load ? lateEvents(deps, load) : lateEvents(deps);
    const displays = (value: string) => ev.handle({ id: "v1", key: "displays", value });
    return { ev, displays, session: () => list.sessions[0]! };
  };
  const failing = () => Promise.reject(new Error("chunk unavailable"));

  it("are handled once it has, in their order, and later ones at once", async () => {
    const r = lateRig();
    r.displays("3 all 0");
    r.displays("3 2 1");
    expect(r.session().displays).toBe(1);
    await vi.waitFor(() => expect(r.session()).toMatchObject({ displays: 3, display: 2, allDisplays: true }));
    r.displays("2 0 0");
    expect(r.session()).toMatchObject({ displays: 2, display: 0, allDisplays: false });
  });

  describe("when its chunk cannot be fetched", () => {
    beforeEach(() => {
      vi.useFakeTimers();
      vi.spyOn(console, "warn").mockImplementation(() => {});
      vi.spyOn(console, "error").mockImplementation(() => {});
    });
    afterEach(() => {
      vi.useRealTimers();
      vi.restoreAllMocks();
    });

    it("tries again after a pause and then handles the calls that waited, in their order", async () => {
      let tries = 0;
      const r = lateRig(() => (++tries === 1 ? failing() : import("../src/viewer/events")));
      r.displays("3 all 0");
      await vi.advanceTimersByTimeAsync(0);
      expect(tries).toBe(1);
      r.displays("3 2 1");
      await vi.advanceTimersByTimeAsync(EVENTS_RETRY_MS[0]! - 1);
      expect(tries).toBe(1);
      expect(r.session().displays).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      await vi.waitFor(() => expect(r.session()).toMatchObject({ displays: 3, display: 2, allDisplays: true }));
      expect(tries).toBe(2);
      expect(console.error).not.toHaveBeenCalled();
    });

    it("gives the waiting calls up with an error after its last try, and the next call starts over", async () => {
      let tries = 0;
      let works = false;
      const r = lateRig(() => (++tries, works ? import("../src/viewer/events") : failing()));
      r.displays("3 all 0");
      r.displays("3 2 1");
      await vi.advanceTimersByTimeAsync(EVENTS_RETRY_MS.reduce((a, b) => a + b, 0) + 10_000);
      expect(tries).toBe(EVENTS_RETRY_MS.length + 1);
      expect(console.error).toHaveBeenCalledTimes(1);
      expect(vi.mocked(console.error).mock.calls[0]![0]).toMatch(/did not load after 3 tries; 2 waiting session event\(s\) not handled/);
      // Nothing is tried behind the person's back once it has given up.
      await vi.advanceTimersByTimeAsync(60_000);
      expect(tries).toBe(3);

      // The calls given up are not kept for later: only the new one is handled.
      works = true;
      r.ev.handle({ id: "v1", key: "input", value: "blocked" });
      await vi.waitFor(() => expect(r.session().control).toBe("blocked"));
      expect(tries).toBe(4);
      expect(r.session().displays).toBe(1);
    });
  });
});

describe("a session's end", () => {
  it("says who ended it as far as the engine knows, and names the viewer to the host", () => {
    const cases: [unknown, string, { key: string; args: Record<string, string> } | null][] = [
      ["remote", "connect.ended.other", { key: "session.ended.other", args: { name: "Odile" } }],
      ["lost", "connect.ended.lost", { key: "session.ended.lost", args: { name: "Odile" } }],
      ["you", "connect.ended.you", null],
      [undefined, "connect.ended.remote", null],
      ["other words", "connect.ended.remote", null],
    ];
    for (const [reason, line, host] of cases) {
      expect(endedLineKey(endReasonOf(reason)), String(reason)).toBe(line);
      expect(hostEndedToast(reason, "Odile"), String(reason)).toEqual(host);
    }
    // A host that never knew its viewer says nothing rather than an empty name.
    expect(hostEndedToast("remote", "")).toBeNull();
  });
});

describe("session control events", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("changes the tab for its keys and ignores bad values and closed sessions", () => {
    const r = eventsRig();
    r.fire("displays", "3 all 0");
    r.fire("displays", "3 2 1");
    r.fire("input", "blocked");
    r.fire("cursor", "none");
    r.fire("cursor", "1234 1 data:image/png;base64,AAAA");
    r.fire("size", "2560x1440");
    r.fire("size", "nonsense");
    r.fire("input", "off", "closed-id");
    r.ev.handle(null);
    r.ev.handle({ id: 3, key: "input", value: "off" });
    expect(r.list().sessions[0]).toMatchObject({ displays: 3, display: 2, allDisplays: true, control: "blocked", cursor: null, picture: { width: 2560, height: 1440 } });
    r.fire("displays", "2 all 1");
    expect(r.list().sessions[0]).toMatchObject({ displays: 2, display: "all", allDisplays: true });
    r.fire("displays", "2 0 0");
    expect(r.list().sessions[0]).toMatchObject({ displays: 2, display: 0, allDisplays: false });
    expect(r.shown).toEqual([]);
  });

  it("marks an older remote version, and an os heard before any version; stores os and kind changes", async () => {
    const r = eventsRig();
    r.fire("os", "windows");
    expect(r.list().sessions[0]).toMatchObject({ os: "windows", remoteOld: true });
    r.fire("version", "1.0.59");
    r.fire("os", "linux");
    r.fire("device", "laptop");
    expect(r.list().sessions[0]).toMatchObject({ os: "linux", kind: "laptop", remoteOld: false });
    r.fire("version", "1.0.59-beta.1");
    expect(r.list().sessions[0]!.remoteOld).toBe(true);
    // A system not known here: the session no longer claims the last one heard; the book keeps it.
    r.fire("os", "beos");
    expect(r.list().sessions[0]!.os).toBeUndefined();
    await r.advance(0);
    expect(r.book.computers()[0]).toMatchObject({ os: "linux", kind: "laptop" });
  });

  it("shows a file offer whose Save sends files-save, replacing the previous offer", () => {
    const r = eventsRig();
    r.fire("files", JSON.stringify({ items: [{ name: "a.txt", kind: "file", size: 1_500_000 }, { name: "b", kind: "file", size: 500_000 }], offer: 8 }));
    r.fire("files", JSON.stringify({ items: [{ name: "photos", kind: "folder", size: 0 }], offer: 9 }));
    expect(r.toasts.size).toBe(1);
    const offer = r.toasts.get("v1|offer")!;
    expect(offer.description).toBe('viewer.files.copied.mac {"what":"viewer.files.one {\\"first\\":\\"photos\\"}"}');
    expect(r.shown[0]!.description).toContain("viewer.files.sized");
    offer.onAction!();
    expect(r.calls).toEqual([["engine_files_save", { id: "v1", offer: 9 }]]);
  });

  it("shows a quick send only when it is done, a long one from 1.5 s, and ignores older copies", async () => {
    const r = eventsRig();
    const send = (o: object) => r.fire("transfer", JSON.stringify({ send: 1, kind: "drag", total: 1_000_000, ...o }));
    send({ copy: 5, begin: true, state: "run", got: 10 });
    await r.advance(1_000);
    send({ copy: 5, state: "done", got: 1_000_000 });
    expect(r.shown.map((t) => t.title)).toEqual(['viewer.files.sent {"name":"Den"}']);
    send({ copy: 6, begin: true, state: "run", got: 0 });
    await r.advance(1_499);
    expect(r.toasts.get("v1|send1")!.title).toMatch(/^viewer\.files\.sent /);
    await r.advance(1);
    expect(r.toasts.get("v1|send1")!.title).toBe('viewer.files.sending {"name":"Den"}');
    send({ copy: 4, state: "done", got: 1 });
    expect(r.toasts.get("v1|send1")!.title).toMatch(/sending/);
    await r.advance(20_000);
    expect(r.toasts.get("v1|send1")).toMatchObject({ title: 'viewer.files.sendStopped {"name":"Den"}', timeout: 8_000 });
  });

  it("offers Cancel on a save, Show on a saved file, and reasons on failures", () => {
    const r = eventsRig();
    r.fire("transfer", JSON.stringify({ save: 3, state: "run", got: 1, total: 4 }));
    r.toasts.get("v1|save3")!.onAction!();
    r.fire("transfer", JSON.stringify({ save: 3, state: "done", got: 4, total: 4, path: "/home/v/Downloads/x" }));
    r.toasts.get("v1|save3")!.onAction!();
    r.fire("transfer", JSON.stringify({ save: 4, state: "failed", error: 23 }));
    expect(r.calls).toEqual([
      ["engine_files_cancel", { id: "v1", save: 3 }],
      ["engine_reveal_saved", { path: "/home/v/Downloads/x" }],
    ]);
    expect(r.toasts.get("v1|save4")!.description).toBe("viewer.files.failed.write");
    r.fire("transfer", JSON.stringify({ save: 5, kind: "paste", state: "run", got: 1, total: 4 }));
    expect(r.toasts.get("v1|save5")!.action).toBeUndefined();
    r.toasts.set(connectedToastKey("v1"), { key: connectedToastKey("v1"), title: "steps.connected" });
    r.ev.sessionClosed("v1");
    expect(r.toasts.get("v1|save5")!.description).toBe("viewer.files.failed.session");
    // The toast that said the session connected goes with it.
    expect(r.toasts.has(connectedToastKey("v1"))).toBe(false);
  });

  it("names the AI agent on the progress of a tab it drives, not while it waits", () => {
    for (const [agentPaused, second] of [[null, ['ai.byAgent {"agent":"claude-code"}']], ["owner", []]] as const) {
      const r = eventsRig([session("v1", { target: { address: "123456789", computerId: "c1", name: "Den" }, agent: "claude-code", agentPaused })]);
      r.fire("transfer", JSON.stringify({ save: 3, state: "run", got: 1, total: 4 }));
      const [first, ...rest] = r.toasts.get("v1|save3")!.description!.split("\n");
      expect(first).toMatch(/^viewer\.files\.progress /);
      expect(rest).toEqual(second);
    }
  });

  it("answers the drop result unless the drag's own toast shows or the send was cancelled", async () => {
    const r = eventsRig();
    r.fire("dropped", '{"items":2}');
    expect(r.toasts.get("v1|dropped")!.title).toMatch(/^viewer\.files\.dropped /);
    r.toasts.clear();
    r.fire("transfer", JSON.stringify({ send: 2, kind: "drag", state: "run", got: 1, total: 9 }));
    await r.advance(1_600);
    r.fire("dropped", '{"items":2}');
    expect(r.toasts.has("v1|dropped")).toBe(false);
    r.fire("transfer", JSON.stringify({ send: 2, kind: "drag", state: "cancelled" }));
    r.fire("dropped", '{"items":2}');
    expect(r.toasts.size).toBe(0);
    r.fire("dropped", '{"error":"cannot"}');
    expect(r.toasts.get("v1|dropped")!.description).toMatch(/^viewer\.files\.dropCannot\.body/);
  });

  it("times out an unanswered Ctrl+Alt+Del after 5 s; an answer stops the clock", async () => {
    const r = eventsRig();
    r.ev.cadSent("v1");
    r.fire("ctrl-alt-del", "sent");
    await r.advance(6_000);
    expect(r.shown.map((t) => t.title)).toEqual(['viewer.cad.sent {"name":"Den"}']);
    r.ev.cadSent("v1");
    await r.advance(5_000);
    expect(r.shown.at(-1)!.description).toBe("viewer.cad.failed.noAnswer");
  });

  it("warns of idleness with Continue, names elevated windows, shows the held mouse once", () => {
    const r = eventsRig();
    r.fire("idle", "0");
    r.fire("idle", "60");
    r.toasts.get("v1|idle")!.onAction!();
    expect(r.calls).toEqual([["engine_control", { id: "v1", key: "active", value: "1" }]]);
    expect(r.toasts.get("v1|idle")!.timeout).toBe(0);
    r.fire("elevated", "1 Registry Editor");
    expect(r.toasts.get("v1|elevated")!.description).toBe('viewer.elevated.body {"window":"Registry Editor"}');
    r.fire("mouse-lock", "on");
    r.fire("mouse-lock", "released");
    r.fire("mouse-lock", "on");
    expect(r.shown.filter((t) => t.key === "v1|mouse").map((t) => t.title.split(" ")[0])).toEqual(["viewer.mouseHeld", "viewer.mouseFree"]);
  });

  it("names the host side by its viewer for @host toasts", () => {
    const r = eventsRig();
    r.fire("files", JSON.stringify({ items: [{ name: "a", kind: "file", size: 1 }], offer: 1 }), "@host");
    expect(r.toasts.get("@host|offer")!.title).toBe('viewer.files.copied {"name":"Vera\'s laptop"}');
  });

  it("keeps a new pairing with the computer, forgets it on an empty value, retries a failed save", async () => {
    const hex = "cd".repeat(32);
    const r = eventsRig();
    r.fire("pair", JSON.stringify({ name: "Den", secret: hex, host_key: hex }));
    await r.advance(0);
    expect(r.book.pairs()).toEqual({ c1: { secret: hex, host_key: hex } });
    expect(r.toasts.get("v1|pair")!.title).toBe('pair.added {"name":"Den"}');
    r.fire("pair", "");
    await r.advance(0);
    expect(r.book.pairs()).toEqual({});
    let fails = 2;
    const save = r.book.savePair;
    r.book.savePair = (id, p) => (fails-- > 0 ? Promise.reject("network") : save(id, p));
    r.fire("pair", JSON.stringify({ name: "Den", secret: hex, host_key: hex }));
    await r.advance(1_999);
    expect(r.book.pairs()).toEqual({});
    await r.advance(1 + 5_000);
    expect(r.book.pairs().c1).toBeDefined();
  });

  it("adds an unknown computer for a pair of an address-only session, and keeps a pair heard before the tab", async () => {
    const hex = "ef".repeat(32);
    const r = eventsRig([session("v2", { target: { address: "555666777" } })]);
    r.fire("pair", JSON.stringify({ name: "  ", secret: hex, host_key: hex }), "v9");
    r.fire("pair", JSON.stringify({ name: " Studio ", secret: hex, host_key: hex }), "v2");
    await r.advance(0);
    const added = r.book.computers().find((c) => c.address === "555666777")!;
    expect(added.name).toBe("Studio");
    expect(r.list().sessions[0]!.target).toEqual({ address: "555666777", computerId: added.id, name: "Studio" });
    expect(r.book.pairs()[added.id]).toEqual({ secret: hex, host_key: hex });
  });
});
