import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PresenceEntry } from "../src/account/presence";
import { accountBook, bookComputers } from "../src/viewer/book";
import { OnlineWatch, type LiveSession } from "../src/viewer/online";

const entry = (id: string, online: boolean, rtt: number | null = online ? 30 : null): PresenceEntry => ({
  id,
  presence: online ? "online" : "offline",
  rtt_ms: rtt,
  last_seen_at: null,
  busy_with: null,
  updated_at: "2026-12-15T10:00:00.000Z",
});
const live = (computer_id: string, over: Partial<LiveSession> = {}): LiveSession => ({
  computer_id,
  device_id: "d-" + computer_id,
  device_name: "Anna's laptop",
  platform: "windows",
  agent: false,
  since: "2026-12-15T09:00:00Z",
  mine: false,
  ...over,
});

// A watch whose presence and live answers the test controls; every question is recorded.
function rig() {
  const asked: { cmd: string; ids: string[] }[] = [];
  let presence: (ids: string[]) => Promise<PresenceEntry[]> = async (ids) => ids.map((id) => entry(id, true));
  let liveAnswer: (ids: string[]) => Promise<unknown> = async () => ({ ok: true, sessions: [] });
  const logged: string[] = [];
  let changes = 0;
  const watch = new OnlineWatch({
    presence: (ids) => {
      asked.push({ cmd: "presence", ids: [...ids] });
      return presence(ids);
    },
    invoke: async (cmd, args) => {
      if (cmd === "debug_log") return void logged.push(String(args?.message));
      asked.push({ cmd, ids: [...((args?.computers as string[]) ?? [])] });
      return liveAnswer((args?.computers as string[]) ?? []);
    },
    changed: () => changes++,
  });
  const count = (cmd: string) => asked.filter((a) => a.cmd === cmd).length;
  return {
    watch,
    asked,
    logged,
    count,
    changes: () => changes,
    answerPresence: (f: typeof presence) => (presence = f),
    answerLive: (f: typeof liveAnswer) => (liveAnswer = f),
  };
}

const later = <T>() => {
  let resolve!: (v: T) => void;
  const p = new Promise<T>((r) => (resolve = r));
  return { p, resolve };
};

describe("the list's presence and live sessions", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks for presence every 5 s and for live sessions every 30 s and on 'live-changed', while shown", async () => {
    const r = rig();
    r.watch.show(["a", "b"], true);
    await vi.advanceTimersByTimeAsync(0);
    expect([r.count("presence"), r.count("live_list")]).toEqual([1, 1]);
    await vi.advanceTimersByTimeAsync(4999);
    expect(r.count("presence")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.count("presence")).toBe(2);
    await vi.advanceTimersByTimeAsync(25_000);
    expect([r.count("presence"), r.count("live_list")]).toEqual([7, 2]);
    r.watch.liveChanged();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.count("live_list")).toBe(3);
    // The list's own ids, in list order.
    expect(r.asked.at(-1)).toEqual({ cmd: "live_list", ids: ["a", "b"] });
    expect(r.watch.seen("a")?.presence).toBe("online");
  });

  it.each([
    ["the window hidden", (w: OnlineWatch) => w.setVisible(false), (w: OnlineWatch) => w.setVisible(true)],
    ["the list off screen", (w: OnlineWatch) => w.show(["a"], false), (w: OnlineWatch) => w.show(["a"], true)],
    ["the list emptied", (w: OnlineWatch) => w.show([], true), (w: OnlineWatch) => w.show(["a"], true)],
  ])("asks nothing with %s, and asks at once when it is back", async (_, away, back) => {
    const r = rig();
    r.watch.show(["a"], true);
    await vi.advanceTimersByTimeAsync(0);
    away(r.watch);
    r.watch.liveChanged();
    const before = r.asked.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(r.asked.length).toBe(before);
    back(r.watch);
    await vi.advanceTimersByTimeAsync(0);
    expect([r.count("presence"), r.count("live_list")]).toEqual([2, 2]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.count("presence")).toBe(3);
    r.watch.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(r.count("presence")).toBe(3);
  });

  it("drops stray answers: an old round's, an overtaken question's, and computers not listed", async () => {
    const r = rig();
    const slow = later<PresenceEntry[]>();
    r.answerPresence(() => slow.p);
    r.watch.show(["a"], true);
    await vi.advanceTimersByTimeAsync(0);
    // The list moves on before the answer comes back: it is for the old list.
    r.answerPresence(async () => [entry("b", false), entry("zz", true)]);
    r.watch.show(["b"], true);
    await vi.advanceTimersByTimeAsync(0);
    slow.resolve([entry("a", true), entry("b", true)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.watch.seen("b")?.presence).toBe("offline");
    expect(r.watch.seen("a")).toBeNull();
    expect(r.watch.seen("zz")).toBeNull();

    // Within one round a slow answer overtaken by a newer question is dropped too.
    const first = later<PresenceEntry[]>();
    r.answerPresence(() => first.p);
    await vi.advanceTimersByTimeAsync(5000);
    r.answerPresence(async () => [entry("b", true, 12)]);
    await vi.advanceTimersByTimeAsync(5000);
    first.resolve([entry("b", false)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.watch.seen("b")).toMatchObject({ presence: "online", rtt_ms: 12 });

    // A failed presence question (an empty answer) keeps what the computers had.
    r.answerPresence(async () => []);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.watch.seen("b")).toMatchObject({ presence: "online", rtt_ms: 12 });
  });

  it("shows other devices' sessions on top of presence, not our own; a failed answer clears them and is logged once", async () => {
    const r = rig();
    r.answerPresence(async (ids) => ids.map((id) => entry(id, id !== "c")));
    r.answerLive(async () => ({
      ok: true,
      sessions: [live("a", { mine: true }), live("a", { device_name: "Office PC" }), live("b", { agent: true, device_name: "Codex" }), live("elsewhere")],
    }));
    r.watch.show(["a", "b", "c"], true);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.watch.seen("a")).toMatchObject({ presence: "busy", busy_with: "Office PC", rtt_ms: 30 });
    expect(r.watch.seen("b")).toMatchObject({ presence: "agent", busy_with: "Codex" });
    expect(r.watch.seen("c")).toMatchObject({ presence: "offline", busy_with: null });
    expect(r.watch.seen("elsewhere")).toBeNull();

    r.answerLive(async () => ({ ok: false, error: "device-pending" }));
    r.watch.liveChanged();
    await vi.advanceTimersByTimeAsync(0);
    r.watch.liveChanged();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.watch.seen("a")?.presence).toBe("online");
    expect(r.logged).toEqual(["live: answered", "live: no answer (device-pending)"]);
  });

  it("reports 'checking', then 'cached' after 2 s without an answer, then 'live'", async () => {
    const r = rig();
    const slow = later<PresenceEntry[]>();
    r.answerPresence(() => slow.p);
    r.watch.show(["a"], true);
    expect(r.watch.presenceState()).toBe("checking");
    await vi.advanceTimersByTimeAsync(1999);
    expect(r.watch.presenceState()).toBe("checking");
    await vi.advanceTimersByTimeAsync(1);
    expect(r.watch.presenceState()).toBe("cached");
    slow.resolve([entry("a", true)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.watch.presenceState()).toBe("live");
  });
});

describe("the viewer on the synced book", () => {
  function store(doc: Record<string, unknown>) {
    const edits: unknown[] = [];
    return {
      edits,
      s: {
        local: doc,
        async edit<R>(apply: (d: Record<string, unknown>) => R) {
          const r = apply(doc);
          edits.push(structuredClone(doc));
          return r;
        },
        refresh: async () => {},
      },
    };
  }

  it("reads computers, pairs and passwords from the document and writes them back as edits", async () => {
    const { s, edits } = store({
      computers: [{ id: "c1", name: "Studio", address: "111222333", os: "linux" }, { name: "no id" }, "junk"],
      pairs: { c1: "sec.ab12", broken: "nodot" },
      passwords: { c1: "pw" },
    });
    const book = accountBook(s, { putWallpaper: async () => {} });
    expect(book.computers()).toEqual([{ id: "c1", name: "Studio", address: "111222333", os: "linux", paired: true }]);
    expect(book.pairs()).toEqual({ c1: { secret: "sec", host_key: "ab12" } });
    expect(await book.savedPassword("c1")).toBe("pw");
    expect(await book.savedPassword("c2")).toBeNull();

    const added = await book.addComputer({ address: "444555666", name: "Lab" });
    await book.savePair(added.id, { secret: "s2", host_key: "cd34" });
    await book.savePassword(added.id, "lab pw");
    await book.savePair("c1", null);
    expect(s.local.pairs).toEqual({ broken: "nodot", [added.id]: "s2.cd34" });
    expect((s.local.passwords as Record<string, string>)[added.id]).toBe("lab pw");
    expect(bookComputers(s.local).map((c) => [c.name, c.paired])).toEqual([["Studio", false], ["Lab", true]]);
    expect(edits).toHaveLength(4);
    // A session that tells the book nothing new saves nothing.
    await book.noteSession("c1", { os: "linux" });
    expect(edits).toHaveLength(4);
    await book.noteSession("c1", { os: "windows", rttMs: 40 });
    expect((s.local.computers as Record<string, unknown>[])[0]).toMatchObject({ os: "windows", rtt_ms: 40 });
    expect(edits).toHaveLength(5);
  });
});
