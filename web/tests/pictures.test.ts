import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountAdaptor, memorySession } from "../src/account/adaptor";
import type { AccountResult } from "../src/account/types";
import type { Doc } from "../src/account/merge";
import { OWN_PICTURE_KEY, OwnPicture, OwnPictureSchedule, type OwnContext, type OwnOutcome } from "../src/account/own_picture";
import { contentHash, dataUrlHash, fitDataUrl, PictureOps } from "../src/account/pictures";
import { PresenceOps } from "../src/account/presence";
import { backEnd } from "./fakes";

const url = (bytes: number[]) => "data:image/jpeg;base64," + Buffer.from(bytes).toString("base64");

function pictures(answers: Record<string, AccountResult | "reject">, book: Doc = { computers: [{ id: "pc" }] }) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const edits: Doc[] = [];
  let generation = 1;
  const ops = new PictureOps({
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (a === "reject" || a === undefined) throw new Error("no answer");
      return a;
    },
    unlocked: async () => true,
    generation: () => generation,
    book: () => book,
    edit: async (apply) => {
      apply(book);
      edits.push(structuredClone(book));
    },
  });
  return { ops, calls, edits, book, move: () => generation++ };
}

describe("pictures", () => {
  it("shows what the back end answers, and nothing once the server has no picture routes", async () => {
    const p = pictures({ book_picture_get: { ok: true, jpeg: "AAEC" } });
    expect(await p.ops.wallpaper("pc", "h")).toBe("data:image/jpeg;base64,AAEC");
    const none = pictures({ book_picture_get: { ok: true, jpeg: null } });
    expect(await none.ops.wallpaper("pc", "h")).toBeNull();
    const off = pictures({ book_picture_get: { ok: false, error: "unsupported" } });
    expect(await off.ops.wallpaper("pc", "h")).toBeNull();
    expect(await off.ops.wallpaper("pc", "h")).toBeNull();
    expect(off.calls).toHaveLength(1);
    expect(await off.ops.putWallpaper("pc", url([1, 2]))).toEqual({ ok: true });
    expect(off.calls).toHaveLength(1); // uploads stop too
  });

  it("uploads a new picture once and records its hash in the book", async () => {
    const p = pictures({ book_picture_put: { ok: true, hash: "x" } });
    const pic = url([0xff, 0xd8, 1, 2, 3]);
    const hash = await dataUrlHash(pic);
    expect(hash).toBe(await contentHash(new Uint8Array([0xff, 0xd8, 1, 2, 3])));
    expect(hash).toMatch(/^[0-9a-f]{32}$/);
    await p.ops.putWallpaper("pc", pic);
    expect(p.calls).toEqual([{ cmd: "book_picture_put", args: { computerId: "pc", jpeg: pic.split(",")[1] } }]);
    expect((p.book.computers as { wallpaper?: string }[])[0].wallpaper).toBe(hash);
    await p.ops.putWallpaper("pc", pic); // the book names it already
    expect(p.calls).toHaveLength(1);
  });

  it.each([
    ["too-many", true],
    ["unsupported", false],
    ["rate-limited", true],
  ])("after '%s' pictures stay shown: %s", async (error, shown) => {
    const p = pictures({ book_picture_put: { ok: false, error }, book_picture_get: { ok: true, jpeg: "AA==" } });
    await p.ops.putWallpaper("pc", url([1]));
    expect(p.edits).toHaveLength(0);
    expect(p.ops.uploads).toBe(error === "rate-limited");
    expect((await p.ops.wallpaper("pc", "h")) !== null).toBe(shown);
  });

  describe("delete after removal", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    it("waits 30 s and keeps the picture of a computer added back meanwhile", async () => {
      const p = pictures({ book_picture_delete: { ok: true } }, { computers: [] });
      p.ops.afterDelete("pc");
      await vi.advanceTimersByTimeAsync(29_999);
      expect(p.calls).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(p.calls).toEqual([{ cmd: "book_picture_delete", args: { computerId: "pc" } }]);

      p.ops.afterDelete("pc");
      (p.book.computers as unknown[]).push({ id: "pc" });
      await vi.advanceTimersByTimeAsync(30_000);
      expect(p.calls).toHaveLength(1);
    });
  });
});

describe("fitting a picture", () => {
  const big = (bytes: number) => "data:image/png;base64," + "A".repeat(Math.ceil((bytes * 4) / 3));
  it.each([
    ["50 KB is sent as it is", 50_000, 2000, null],
    ["2 MB of a wide picture is drawn 480 px wide", 2_000_000, 2000, 480 / 2000],
    ["a narrow large picture keeps its size", 2_000_000, 300, 1],
  ])("%s", async (_name, bytes, width, scale) => {
    const redraw = vi.fn(async (_u: string, s: (w: number) => number, q: number) => `scaled:${s(width)}:${q}`);
    const input = big(bytes);
    const out = await fitDataUrl(input, redraw);
    if (scale === null) {
      expect(out).toBe(input);
      expect(redraw).not.toHaveBeenCalled();
    } else {
      expect(out).toBe(`scaled:${scale}:0.8`);
    }
  });
});

describe("this computer's own picture", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  function rig() {
    const ctx: OwnContext = { account: "ana@example.org", generation: 1, hostKey: "k", computerId: "pc", revision: 2, inBook: null };
    const store = new Map<string, string>();
    const s = {
      ctx,
      wall: url([1, 2, 3]) as string | null,
      puts: 0,
      store,
      own: null as unknown as OwnPicture,
    };
    s.own = new OwnPicture({
      context: () => ({ ...s.ctx }),
      wallpaper: async () => s.wall,
      redraw: async (u) => u,
      put: async (_id, u) => {
        s.puts++;
        s.ctx.inBook = await dataUrlHash(u);
      },
      bookGeneration: () => 1,
      reloadWallpaper: async () => s.ctx.inBook,
      storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    });
    return s;
  }
  const step = (s: ReturnType<typeof rig>) => s.own.step(new AbortController().signal);

  it("sends, waits 10 minutes before sending a changed wallpaper, and says 'same' for the book's own", async () => {
    const s = rig();
    expect(await step(s)).toBe("sent");
    expect(await step(s)).toBe("same");
    expect(JSON.parse(s.store.get(OWN_PICTURE_KEY)!)).toMatchObject({ computerId: "pc", revision: 2, at: 1_000_000 });
    s.wall = url([4, 5, 6]);
    expect(await step(s)).toBe("later");
    vi.setSystemTime(1_000_000 + 600_000);
    expect(await step(s)).toBe("sent");
    expect(s.puts).toBe(2);
  });

  it("leaves a picture another device set after this one sent its own", async () => {
    const s = rig();
    expect(await step(s)).toBe("sent");
    s.ctx.inBook = "someone-elses";
    vi.setSystemTime(1_000_000 + 700_000);
    expect(await step(s)).toBe("theirs");
    // After a restart only the 10-minute pause holds it back.
    const again = rig();
    again.store.set(OWN_PICTURE_KEY, s.store.get(OWN_PICTURE_KEY)!);
    again.ctx.inBook = "someone-elses";
    expect(await step(again)).toBe("sent");
  });

  it("answers 'none' without a wallpaper, 'cancelled' when the context goes, 'later' while a step runs", async () => {
    const s = rig();
    s.wall = null;
    expect(await step(s)).toBe("none");
    s.wall = url([7]);
    const aborted = new AbortController();
    aborted.abort();
    expect(await s.own.step(aborted.signal)).toBe("cancelled");
    const running = step(s);
    expect(await step(s)).toBe("later");
    expect(await running).toBe("sent");
  });

  it("a new own-host revision lifts the pause", async () => {
    const s = rig();
    expect(await step(s)).toBe("sent");
    s.wall = url([9]);
    s.ctx.revision = 3;
    expect(await step(s)).toBe("sent");
  });
});

// Hashing runs on the platform's worker threads: fake time alone does not wait for it. A timer set
// while fake time runs fires a millisecond later at the earliest.
const realTimeout = globalThis.setTimeout;
// The picture's hash is worked out off the fake clock, so a step needs real time as well: give it
// until `done` says so (or 20 rounds when nothing is awaited), and a loaded machine a few seconds.
async function flush(done?: () => boolean) {
  for (let i = 0; i < (done ? 400 : 20); i++) {
    if (done?.()) return;
    await vi.advanceTimersByTimeAsync(1);
    await new Promise((r) => realTimeout(r, 10));
  }
}

describe("when this computer's own picture is looked at", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it("steps at the start, every 60 s and at once when the inputs change, aborting the old step", async () => {
    const signals: AbortSignal[] = [];
    let inputs: string | null = "a";
    let answer: OwnOutcome = "later";
    const sent = vi.fn();
    const sch = new OwnPictureSchedule({
      step: async (signal) => (signals.push(signal), answer),
      inputs: () => inputs,
      sent,
    });
    sch.poke(); // nothing before the main window starts it
    expect(signals).toHaveLength(0);
    sch.start();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(signals).toHaveLength(3);
    sch.poke(); // same inputs: the schedule goes on
    expect(signals).toHaveLength(3);
    inputs = "b";
    answer = "sent";
    sch.poke();
    await vi.advanceTimersByTimeAsync(0);
    expect(signals.map((x) => x.aborted)).toEqual([true, true, true, false]);
    expect(sent).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30_000);
    inputs = null; // no context can come of these: stopped until they change
    sch.poke();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(signals).toHaveLength(4);
    inputs = "c";
    sch.poke();
    sch.stop();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(signals).toHaveLength(5);
    expect(signals[4].aborted).toBe(true);
  });

  it("through the adaptor: uploads once the own entry is synced, pauses 10 minutes, and stops at sign-out", async () => {
    let server = { version: 1, book: { computers: [], groups: [], passwords: {}, pairs: {} } as Doc };
    let wall = url([1, 2, 3]);
    const b = backEnd({
      book_open: { ok: true, owner: "owner-1", me: { name: "Ana", email: "ana@example.org" } },
      book_status: { ok: true, state: "unlocked", recovery: true },
      book_load: () => ({ ok: true, ...structuredClone(server) }),
      book_watch: { ok: true },
      book_own_host_binding: {
        ok: true,
        binding: { account_id: "acc", host_key: "ab".repeat(32), secret: "cd".repeat(32), name: "Desk", platform: "windows" },
      },
      book_save: (a: { expected: number; book: Doc }) => {
        if (a.expected !== server.version) return { ok: false, error: "conflict" };
        server = { version: server.version + 1, book: structuredClone(a.book) };
        return { ok: true, version: server.version };
      },
      engine_own_wallpaper: () => wall,
      book_picture_put: async (a: { jpeg: string }) => ({ ok: true, hash: await dataUrlHash("x," + a.jpeg) }),
      auth_sign_out: { ok: true },
    });
    const a = accountAdaptor({
      invoke: b.invoke,
      hasService: () => b.invoke("auth_config"),
      fallback: {},
      session: memorySession({ name: "Ana", email: " Ana@Example.org " }),
      lang: () => "en",
    });
    a.ownPicture.start();
    await a.book.state();
    const puts = () => b.calls.filter(([c]) => c === "book_picture_put").length;
    const saved = () => !!(server.book.computers as { wallpaper?: string }[])[0]?.wallpaper;
    await flush(() => puts() === 1 && saved());
    expect(puts()).toBe(1);
    const mine = (server.book.computers as { wallpaper?: string }[])[0];
    expect(mine.wallpaper).toBe(await dataUrlHash(url([1, 2, 3])));
    wall = url([4, 5, 6]);
    await vi.advanceTimersByTimeAsync(540_000);
    await flush();
    expect(puts()).toBe(1); // within the pause
    // The pause counts from the upload, which came a few (fake) milliseconds in, and the steps come every
    // 60 s: the first step after the pause lies within two periods of here, and the picture is sent once.
    await vi.advanceTimersByTimeAsync(120_000);
    await flush(() => puts() === 2);
    expect(puts()).toBe(2);
    await a.signOut();
    const reads = b.cmds().filter((c) => c === "engine_own_wallpaper").length;
    await vi.advanceTimersByTimeAsync(1_200_000);
    expect(b.cmds().filter((c) => c === "engine_own_wallpaper").length).toBe(reads);
  });
});

describe("presence", () => {
  it("asks by host key and address, remembers the last sighting and logs a steady state once", async () => {
    const invoked: { cmd: string; args?: Record<string, unknown> }[] = [];
    const book: Doc = {
      computers: [
        { id: "a", address: "123 456 789" },
        { id: "b", address: "987654321", last_seen_at: "2026-01-01T00:00:00.000Z" },
        { id: "c", address: "1" },
      ],
      pairs: { a: "secret." + "e".repeat(64) },
    };
    const p = new PresenceOps({
      invoke: async (cmd, args) => {
        invoked.push({ cmd, args });
        if (cmd !== "presence_query") return null;
        return { ok: true, items: [{ id: "a", online: true, rtt_ms: 65 }, { id: "b", online: false, rtt_ms: null }] };
      },
      unlocked: async () => true,
      generation: () => 1,
      book: () => book,
    });
    expect(await p.presence([])).toEqual([]);
    const first = await p.presence(["b", "a"]);
    expect(invoked[0].args).toEqual({
      computers: [
        { id: "a", key: "e".repeat(64), address: "123 456 789" },
        { id: "b", address: "987654321" },
      ],
    });
    expect(first.map((e) => [e.id, e.presence, e.rtt_ms])).toEqual([
      ["a", "online", 65],
      ["b", "offline", null],
    ]);
    expect(first[0].last_seen_at).toBe(first[0].updated_at);
    expect(first[1].last_seen_at).toBe("2026-01-01T00:00:00.000Z");
    await p.presence(["a"]);
    expect(invoked.filter((i) => i.cmd === "debug_log").map((i) => i.args?.message)).toEqual(["presence: answered"]);
  });
});
