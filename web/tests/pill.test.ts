// The session pill without a page: its payload and words, the main window's choice after showing
// it, the heartbeat on fake timers, with the page hidden as a browser engine throttles it, the host
// status cache's refresh, and the hover test before folding.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BEAT_MS, startHeartbeat, type TickSource } from "../src/pill/heartbeat";
import { HOST_REFRESH_MS, heldHostStatus, onHostStatus, putHostStatus, refreshHostStatus } from "../src/pill/hostCache";
import {
  afterShow,
  elapsed,
  payloadOf,
  pillLabel,
  pillSecondLine,
  pointerStaysOver,
  pointOver,
  readHostSession,
  readPillPayload,
  readPointer,
} from "../src/pill/pill";

const BASE = { name: "Anna", device: "Laptop", since: "2026-12-15T10:00:00Z", control: false };

describe("the pill's payload and words", () => {
  it.each([
    ["watching", {}, "session.view", "Laptop"],
    ["in control", { control: true }, "session.control", "Laptop"],
    ["connecting helper", { connecting: true, control: true }, "guest.connecting", "Laptop"],
    ["device same as name", { device: "Anna" }, "session.view", null],
    ["no device", { device: undefined }, "session.view", null],
    ["agent", { agent: "quilmar-cli", control: true }, "session.agent", "session.agent.by"],
  ])("%s", (_, over, key, second) => {
    const p = readPillPayload({ ...BASE, ...over })!;
    expect(pillLabel(p).key).toBe(key);
    const s = pillSecondLine(p);
    // The other side's names are isolated from the pill's words.
    expect(typeof s === "object" && s !== null ? s.key : s).toBe(typeof second === "string" && !second.includes(".") ? `\u2068${second}\u2069` : second);
  });

  it("tells a name the viewer's device gave itself from one its account vouches for", () => {
    const vouched = readPillPayload({ ...BASE, name: "Anna", device: "Laptop" })!;
    const own = readPillPayload({ ...BASE, name: "Laptop", device: "Laptop" })!;
    expect(pillLabel(vouched).name).toEqual({ arg: "name", text: "Anna", self: false });
    expect(pillLabel(own).name).toEqual({ arg: "name", text: "Laptop", self: true });
    expect(pillLabel(readPillPayload({ ...BASE, name: "Anna", device: undefined })!).name?.self).toBe(false);
    expect((pillSecondLine(readPillPayload({ ...own, agent: "my-bot" })!) as { name?: { self: boolean } }).name?.self).toBe(true);
  });

  it("shows a known agent by its label", () => {
    expect(pillLabel(readPillPayload({ ...BASE, agent: "  QUILMAR-CLI " })!).args.agent).toBe("\u2068Quilmar CLI\u2069");
    expect(pillLabel(readPillPayload({ ...BASE, agent: "my-bot" })!).args.agent).toBe("\u2068my-bot\u2069");
  });

  it("keeps a name's own marks and overrides from reaching the pill's words", () => {
    const p = readPillPayload({ ...BASE, name: "\u202Emoc.knab-ruoy", device: "Quil\u200Bmar\u2069x" })!;
    expect(pillLabel(p).args.name).toBe("\u2068moc.knab-ruoy\u2069");
    expect(pillSecondLine(p)).toBe("\u2068Quilmarx\u2069");
  });

  it.each([null, 3, [], {}, { name: "Anna" }, { since: "x" }, { name: 1, since: "x" }, { name: "", since: "x" }])(
    "ignores the payload %j",
    (v) => expect(readPillPayload(v)).toBeNull(),
  );

  it("reads wrong types as absent", () => {
    expect(readPillPayload({ ...BASE, device: 4, control: "yes", agent: {}, assistanceId: 7, connecting: 1 })).toEqual({
      ...BASE,
      device: null,
      control: false,
      agent: null,
      assistanceId: null,
      connecting: false,
    });
  });

  it.each([
    [0, "0:00"],
    [999, "0:00"],
    [61_000, "1:01"],
    [3_600_000, "60:00"],
    [-5000, "0:00"],
  ])("elapsed after %d ms reads %s", (ms, shown) => {
    expect(elapsed(BASE.since, Date.parse(BASE.since) + ms)).toBe(shown);
  });
  it("shows 0:00 for a start it cannot read", () => expect(elapsed("soon", 5)).toBe("0:00"));
});

describe("the main window's controller", () => {
  const status = (session: unknown, assistance_id?: unknown) => readHostSession({ session, assistance_id });

  it("builds the payload from the host's session", () => {
    const s = status(
      { viewer_name: "Anna", viewer_device: "Laptop", since: BASE.since, perms: ["view", "input"], agent_name: null, epoch: 3, instance: "i1" },
      "as-1",
    );
    expect(s.session).toMatchObject({ epoch: "3", instance: "i1" });
    expect(payloadOf(s.session, s.assistanceId)).toEqual({
      name: "Anna",
      device: "Laptop",
      since: BASE.since,
      control: true,
      agent: undefined,
      assistanceId: "as-1",
    });
  });

  it.each([null, undefined, {}, { viewer_name: "Anna" }, { since: BASE.since }, "x"])("has no pill for the session %j", (s) => {
    const r = status(s);
    expect(payloadOf(r.session, r.assistanceId)).toBeNull();
  });

  it.each([
    [true, "windows", "window", false],
    [true, "linux", "window", false],
    [false, "windows", "pending", true],
    [false, "linux", "inline", false],
    [false, "macos", "inline", false],
  ])("shown %s on %s: mode %s, retire %s", (shown, platform, mode, retire) => {
    expect(afterShow(shown, platform)).toEqual({ mode, retire });
  });
});

describe("the heartbeat", () => {
  let hidden = false;
  let wakes: (() => void)[] = [];
  const beats: number[] = [];
  // The page's timer as a browser engine runs it: nothing while the page is hidden.
  const throttledPage: TickSource = {
    every(ms, fn) {
      const id = setInterval(() => !hidden && fn(), ms);
      return () => clearInterval(id);
    },
  };
  // A worker's timer: runs whether the page is hidden or not.
  const worker: TickSource = {
    every(ms, fn) {
      const id = setInterval(fn, ms);
      return () => clearInterval(id);
    },
  };
  const noWorker: TickSource = { every: () => null };
  const deps = (sources: TickSource[], beat: () => Promise<unknown> = async () => {}) => ({
    beat: (id: string) => {
      expect(id).toBe("as-1");
      beats.push(Date.now());
      return beat();
    },
    now: () => Date.now(),
    sources,
    onWake: (fn: () => void) => {
      wakes.push(fn);
      return () => (wakes = wakes.filter((w) => w !== fn));
    },
  });
  const gaps = () => beats.slice(1).map((b, i) => b - beats[i]!);

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    hidden = false;
    wakes = [];
    beats.length = 0;
  });
  afterEach(() => vi.useRealTimers());

  it("beats at once and every 2 s, once per period with two sources", () => {
    const stop = startHeartbeat("as-1", deps([throttledPage, worker]));
    vi.advanceTimersByTime(10_000);
    stop();
    expect(beats[0]).toBe(1_000_000);
    expect(beats).toHaveLength(6);
    expect(new Set(gaps())).toEqual(new Set([BEAT_MS]));
  });

  it("keeps beating while the page is hidden", () => {
    const stop = startHeartbeat("as-1", deps([throttledPage, worker]));
    vi.advanceTimersByTime(3000);
    hidden = true;
    vi.advanceTimersByTime(60_000);
    hidden = false;
    vi.advanceTimersByTime(3000);
    stop();
    expect(Math.max(...gaps())).toBeLessThanOrEqual(BEAT_MS);
    expect(beats.length).toBeGreaterThanOrEqual(33);
  });

  it("without a worker beats at once when the hidden page wakes", () => {
    const stop = startHeartbeat("as-1", deps([throttledPage, noWorker]));
    hidden = true;
    vi.advanceTimersByTime(5000);
    expect(beats).toHaveLength(1);
    hidden = false;
    vi.advanceTimersByTime(300);
    wakes.forEach((w) => w());
    expect(beats).toHaveLength(2);
    // A wake right after a beat does not beat again.
    wakes.forEach((w) => w());
    expect(beats).toHaveLength(2);
    stop();
  });

  it("goes on after failed beats and stops for good when stopped", async () => {
    const stop = startHeartbeat("as-1", deps([worker], () => Promise.reject("assistance-stale")));
    await vi.advanceTimersByTimeAsync(4000);
    expect(beats).toHaveLength(3);
    stop();
    wakes.forEach((w) => w());
    await vi.advanceTimersByTimeAsync(10_000);
    expect(beats).toHaveLength(3);
    expect(wakes).toHaveLength(0);
  });
});

describe("the cached host status", () => {
  const OFFLINE = { address: "318452906", online: false };
  const ONLINE = { address: "318452906", online: true };
  let reads: number;
  let answer: () => Promise<unknown>;
  let stop: () => void;
  const start = () => (stop = refreshHostStatus(() => (reads++, answer())));

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    reads = 0;
    answer = async () => OFFLINE;
    putHostStatus(null);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("is read every 2 s while offline and no more once a read says online", async () => {
    start();
    await vi.advanceTimersByTimeAsync(HOST_REFRESH_MS - 1);
    expect(reads).toBe(0);
    await vi.advanceTimersByTimeAsync(1 + 2 * HOST_REFRESH_MS);
    expect(reads).toBe(3);
    expect(heldHostStatus()).toEqual(OFFLINE);
    answer = async () => ONLINE;
    await vi.advanceTimersByTimeAsync(HOST_REFRESH_MS);
    expect(heldHostStatus()).toEqual(ONLINE);
    await vi.advanceTimersByTimeAsync(10 * HOST_REFRESH_MS);
    expect(reads).toBe(4);
  });

  it("starts reading again when an event says the host went offline, and stops for good when stopped", async () => {
    putHostStatus(ONLINE);
    start();
    await vi.advanceTimersByTimeAsync(3 * HOST_REFRESH_MS);
    expect(reads).toBe(0);
    putHostStatus(OFFLINE);
    await vi.advanceTimersByTimeAsync(HOST_REFRESH_MS);
    expect(reads).toBe(1);
    stop();
    await vi.advanceTimersByTimeAsync(10 * HOST_REFRESH_MS);
    expect(reads).toBe(1);
  });

  it("asks one read at a time, drops a failed one, and keeps an event newer than a read's answer", async () => {
    const heard: unknown[] = [];
    const off = onHostStatus((s) => heard.push(s));
    let finish: (v: unknown) => void = () => {};
    answer = () => new Promise((r) => (finish = r));
    start();
    await vi.advanceTimersByTimeAsync(3 * HOST_REFRESH_MS);
    expect(reads).toBe(1);
    // The event arrives while the read is out: the read's older answer does not paint over it.
    const event = { ...OFFLINE, session: { viewer_name: "Anna" } };
    putHostStatus(event);
    finish(OFFLINE);
    await vi.advanceTimersByTimeAsync(0);
    expect(heldHostStatus()).toEqual(event);
    answer = () => Promise.reject(new Error("signed_out"));
    await vi.advanceTimersByTimeAsync(HOST_REFRESH_MS);
    expect(reads).toBe(2);
    expect(heldHostStatus()).toEqual(event);
    expect(heard).toEqual([event]);
    off();
  });
});

describe("the pill's hover test before folding", () => {
  it.each([
    ["no system answer: the pointer events say over", undefined, true, true],
    ["no system answer: the pointer events say away", undefined, false, false],
    ["the system says over although the events missed it", async () => true, false, true],
    ["the system says away although the events missed the leave", async () => false, true, false],
    ["a failed system answer: the events decide", () => Promise.reject(new Error("no pill window")), true, true],
    ["a failed system answer: the events decide (away)", () => Promise.reject(new Error("no pill window")), false, false],
  ])("%s", async (_, ask, byEvents, over) => {
    expect(await pointerStaysOver(ask as (() => Promise<boolean>) | undefined, () => byEvents)).toBe(over);
  });

  const BOX = { left: 16, top: 10, right: 60, bottom: 54 };
  it.each([
    [{ x: 16, y: 10 }, true],
    [{ x: 59.5, y: 53.5 }, true],
    [{ x: 60, y: 30 }, false],
    [{ x: 30, y: 54 }, false],
    [{ x: -4, y: 30 }, false],
  ])("the point %j over the pill: %s", (p, over) => expect(pointOver(BOX, p)).toBe(over));

  it.each([null, undefined, "x", {}, { x: 1 }, { x: "1", y: 2 }, { x: NaN, y: 2 }, { x: 1, y: Infinity }])(
    "reads %j as no point",
    (v) => expect(readPointer(v)).toBeNull(),
  );
  it("reads a point", () => expect(readPointer({ x: -3.5, y: 12 })).toEqual({ x: -3.5, y: 12 }));
});
