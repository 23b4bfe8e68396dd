import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountAdaptor, memorySession } from "../src/account/adaptor";
import type { AccountResult } from "../src/account/types";
import type { Doc } from "../src/account/merge";
import { BookSync } from "../src/account/sync";
import { backEnd, later } from "./fakes";

// The server's side of the book: compare-and-swap on the version, with answers a test forces first.
function server(start: Doc = { computers: [], groups: [], passwords: {}, pairs: {} }) {
  const s = {
    version: 1,
    book: structuredClone(start),
    forced: [] as AccountResult[],
    saves: [] as { at: number; expected: number; book: Doc }[],
    generation: 1,
    latency: 0,
    async call(cmd: string, args: Record<string, unknown> = {}): Promise<AccountResult> {
      if (cmd === "book_load") return { ok: true, version: s.version, book: structuredClone(s.book) };
      if (cmd !== "book_save") return { ok: false, error: "bad-request" };
      s.saves.push({ at: Date.now(), expected: args.expected as number, book: args.book as Doc });
      if (s.latency) await new Promise((r) => setTimeout(r, s.latency));
      const forced = s.forced.shift();
      if (forced) return forced;
      if (args.expected !== s.version) return { ok: false, error: "conflict", version: s.version };
      s.book = structuredClone(args.book as Doc);
      return { ok: true, version: ++s.version };
    },
  };
  return s;
}

function queue(s: ReturnType<typeof server>, generation = () => s.generation) {
  const q = new BookSync({
    call: (cmd, args) => s.call(cmd, args),
    owner: () => "owner-1",
    open: async () => true,
    generation,
  });
  q.initialLoad(s.version, structuredClone(s.book));
  return q;
}

const add = (id: string) => (d: Doc) => void (d.computers as unknown[]).push({ id, name: id });
const network: AccountResult = { ok: false, error: "network" };

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe("the save queue", () => {
  it("sends one edit with the loaded version and carries edits made meanwhile in one more save", async () => {
    const s = server();
    s.latency = 100;
    const q = queue(s);
    const first = q.edit(add("a"));
    await vi.advanceTimersByTimeAsync(10);
    expect(s.saves).toHaveLength(1); // in flight
    const later = [q.edit(add("b")), q.edit(add("c")), q.edit(add("d"))];
    await vi.advanceTimersByTimeAsync(1000);
    await first;
    await Promise.all(later);
    expect(s.saves.map((x) => [x.at, x.expected])).toEqual([
      [0, 1],
      [100, 2],
    ]);
    expect((s.saves[1].book.computers as { id: string }[]).map((c) => c.id)).toEqual(["a", "b", "c", "d"]);
    expect(q.expected).toBe(3);
  });

  it("backs off 250, 500, 1000, 2000, 4000 ms, and starts again at 250 after a success", async () => {
    const s = server();
    const q = queue(s);
    s.forced.push(network, network, network, network, network);
    const done = q.edit(add("a"));
    await vi.advanceTimersByTimeAsync(60_000);
    await done;
    const gaps = s.saves.slice(1).map((x, i) => x.at - s.saves[i].at);
    expect(gaps).toEqual([250, 500, 1000, 2000, 4000]);
    s.forced.push(network);
    const again = q.edit(add("b"));
    await vi.advanceTimersByTimeAsync(60_000);
    await again;
    expect(s.saves.at(-1)!.at - s.saves.at(-2)!.at).toBe(250);
  });

  it("caps the wait at 30 s", async () => {
    const s = server();
    const q = queue(s);
    for (let i = 0; i < 10; i++) s.forced.push(network);
    const done = q.edit(add("a"));
    await vi.advanceTimersByTimeAsync(400_000);
    await done;
    const gaps = s.saves.slice(1).map((x, i) => x.at - s.saves[i].at);
    expect(gaps).toEqual([250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it("never tries again before the server's retry-after", async () => {
    const s = server();
    const q = queue(s);
    s.forced.push({ ok: false, error: "rate-limited", retryAfterS: 60 });
    const done = q.edit(add("a"));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(s.saves).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(s.saves[1].at).toBe(60_000);
  });

  it("on a conflict reloads, merges and saves the merged book 250 ms later", async () => {
    const s = server({ computers: [{ id: "x", name: "Old" }], groups: [], passwords: {}, pairs: {} });
    const q = queue(s);
    // Another computer saved meanwhile: a new computer and a renamed one.
    s.book = { computers: [{ id: "x", name: "Renamed" }, { id: "r", name: "r" }], groups: [], passwords: {}, pairs: {} };
    s.version = 2;
    const done = q.edit(add("a"));
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(s.saves.map((x) => [x.at, x.expected])).toEqual([
      [0, 1],
      [250, 2],
    ]);
    expect(s.book.computers).toEqual([{ id: "x", name: "Renamed" }, { id: "r", name: "r" }, { id: "a", name: "a" }]);
    expect(q.expected).toBe(3);
  });

  it("stops on a failure retrying cannot cure: pending and later edits are rejected with its code", async () => {
    const s = server();
    const q = queue(s);
    s.forced.push({ ok: false, error: "damaged" }); // the back end's answer to a version that is not the next

    const pending = q.edit(add("a"));
    await expect(pending).rejects.toThrow("damaged");
    await expect(q.edit(add("b"))).rejects.toThrow("damaged");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.saves).toHaveLength(1);
    expect((q.local.computers as unknown[]).length).toBe(2); // applied locally all the same
  });

  it("a reset rejects pending edits with 'account changed' and sends nothing more for the old account", async () => {
    const s = server();
    const q = queue(s);
    s.forced.push(network);
    const pending = q.edit(add("a"));
    await vi.advanceTimersByTimeAsync(0);
    s.generation++;
    q.reset();
    await expect(pending).rejects.toThrow("account changed");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.saves).toHaveLength(1);
  });

  it("a 'book-changed' event merges a newer book, and leaves one at the held version alone", async () => {
    const s = server();
    const q = queue(s);
    s.book = { computers: [{ id: "far", name: "far" }], groups: [], passwords: {}, pairs: {} };
    q.bookChanged(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.local.computers).toEqual([]);
    s.version = 2;
    q.bookChanged(2);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.local.computers).toEqual([{ id: "far", name: "far" }]);
    expect(q.expected).toBe(2);
    expect(s.saves).toHaveLength(0); // nothing of ours to send
  });

  it("two computers editing at once both end with the same merged book", async () => {
    const s = server({ computers: [{ id: "x", name: "Old", address: "1" }], groups: [], passwords: {}, pairs: {} });
    s.latency = 30;
    const one = queue(s, () => 1);
    const two = queue(s, () => 1);
    const a = one.edit((d) => {
      (d.computers as { name: string }[])[0].name = "Renamed here";
      (d.computers as unknown[]).push({ id: "from-one" });
    });
    const b = two.edit((d) => {
      (d.computers as { address: string }[])[0].address = "2";
      (d.passwords as Record<string, string>).x = "secret";
    });
    await vi.advanceTimersByTimeAsync(5000);
    await Promise.all([a, b]);
    // The one that lost the race merged and saved; the other picks that up on the change event.
    one.bookChanged(s.version);
    two.bookChanged(s.version);
    await vi.advanceTimersByTimeAsync(5000);
    const want = {
      computers: [{ id: "x", name: "Renamed here", address: "2" }, { id: "from-one" }],
      groups: [],
      passwords: { x: "secret" },
      pairs: {},
    };
    expect(s.book).toEqual(want);
    expect(one.local).toEqual(want);
    expect(two.local).toEqual(want);
  });

  it("an edit of a record the last merge took from the server survives the next conflict", async () => {
    const s = server({ computers: [{ id: "x", name: "X" }], groups: [], passwords: {}, pairs: {} });
    const q = queue(s);
    s.book = { computers: [{ id: "x", name: "X", address: "1" }], groups: [], passwords: {}, pairs: {} };
    s.version = 2;
    q.bookChanged(2);
    await vi.advanceTimersByTimeAsync(0);
    // Someone saves again before this computer's edit of the record it just merged.
    s.book = { computers: [{ id: "x", name: "X", address: "1" }, { id: "y" }], groups: [], passwords: {}, pairs: {} };
    s.version = 3;
    const done = q.edit((d) => void ((d.computers as Record<string, unknown>[])[0].note = "kept"));
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(s.book.computers).toEqual([{ id: "x", name: "X", address: "1", note: "kept" }, { id: "y" }]);
  });

  it("after a failed account deletion the owner is asked again until it answers; still signed in, the change stream starts again", async () => {
    const answers: AccountResult[] = [network, { ok: true }];
    const watch = vi.fn();
    const q = new BookSync({
      call: async (cmd) => (cmd === "book_check_owner" ? answers.shift() ?? { ok: true } : { ok: false, error: "bad-request" }),
      owner: () => "owner-1",
      open: async () => true,
      generation: () => 1,
      watch,
    });
    q.initialLoad(1, { computers: [], groups: [], passwords: {}, pairs: {} });
    const checked = q.recheckOwner();
    await vi.advanceTimersByTimeAsync(249);
    expect(watch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await checked;
    expect(watch).toHaveBeenCalledTimes(1);
    expect(answers).toEqual([]);
  });

  it("through the adaptor: signing out rejects the pending edit and sends nothing more for the old account", async () => {
    const saved = later<AccountResult>();
    const b = backEnd({
      book_open: { ok: true, owner: "owner-1", me: { name: "A", email: "a@example.org" } },
      book_status: { ok: true, state: "unlocked", recovery: true },
      book_load: { ok: true, version: 4, book: { computers: [], groups: [], passwords: {}, pairs: {} } },
      book_watch: { ok: true },
      book_save: () => saved.promise,
      auth_sign_out: { ok: true },
    });
    const a = accountAdaptor({ invoke: b.invoke, hasService: () => b.invoke("auth_config"), fallback: {}, session: memorySession(), lang: () => "en" });
    const pending = a.sync.edit(add("a"));
    await vi.advanceTimersByTimeAsync(0);
    expect(b.calls.find(([c]) => c === "book_save")?.[1]).toMatchObject({ owner: "owner-1", expected: 4 });
    await a.signOut();
    saved.resolve({ ok: false, error: "network" });
    await expect(pending).rejects.toThrow("account changed");
    await vi.advanceTimersByTimeAsync(60_000); // past every back-off
    expect(b.cmds().filter((c) => c === "book_save")).toHaveLength(1);
    expect(a.sync.local.computers).toEqual([]);
  });
});
