import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountResult } from "../src/account/types";
import type { Doc } from "../src/account/merge";
import { accessFloors, OwnHostSync, type OwnHostState } from "../src/account/own_host";
import { BookSync } from "../src/account/sync";

const K = "ab".repeat(32);
const SECRET = "5e".repeat(32);
const binding = (over: Record<string, unknown> = {}) => ({
  account_id: "acc-1",
  host_key: K.toUpperCase(), // the book keys it in lower case whatever the host writes
  secret: SECRET,
  name: "Office desktop",
  platform: "windows",
  incoming_mode: "on-request",
  ...over,
});
const doc = (d: Partial<Doc> = {}): Doc => ({ computers: [], groups: [], passwords: {}, pairs: {}, ...d });

// The server's book with compare-and-swap, and this computer's binding as the back end answers it.
function rig(start: Doc = doc(), version = 1) {
  const s = {
    version,
    book: structuredClone(start),
    forced: [] as AccountResult[],
    saves: [] as { at: number; expected: number; book: Doc }[],
    binding: { ok: true, binding: binding() } as AccountResult,
    floors: [] as unknown[],
    generation: 1,
    states: [] as string[],
    pendingIds: [] as (string | undefined)[],
  };
  const call = async (cmd: string, args: Record<string, unknown> = {}): Promise<AccountResult> => {
    if (cmd === "book_load") return { ok: true, version: s.version, book: structuredClone(s.book) };
    if (cmd === "book_own_host_binding") {
      s.floors.push(args.access_floors);
      return structuredClone(s.binding);
    }
    if (cmd !== "book_save") return { ok: false, error: "bad-request" };
    s.saves.push({ at: Date.now(), expected: args.expected as number, book: args.book as Doc });
    const forced = s.forced.shift();
    if (forced) return forced;
    if (args.expected !== s.version) return { ok: false, error: "conflict", version: s.version };
    s.book = structuredClone(args.book as Doc);
    return { ok: true, version: ++s.version };
  };
  const sync = new BookSync({ call, owner: () => "owner-1", open: async () => true, generation: () => s.generation });
  let ids = 0;
  const own = new OwnHostSync({ sync, call, generation: () => s.generation, newId: () => `new-${++ids}` });
  own.onChange(() => {
    s.states.push(own.state.state);
    if (own.state.state === "pending") s.pendingIds.push(own.state.computer_id);
  });
  const load = () => sync.initialLoad(s.version, structuredClone(s.book));
  return { s, sync, own, load };
}

const settle = () => vi.advanceTimersByTimeAsync(1000);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe("this computer's own entry in the book", () => {
  it("files the bound computer after the first load, saves it once and is then synced", async () => {
    const { s, own, load } = rig();
    load();
    await settle();
    expect(s.saves).toHaveLength(1);
    expect(s.book).toEqual(
      doc({
        computers: [{ id: "new-1", name: "Office desktop", platform: "windows", incoming_mode: "on-request" }],
        pairs: { "new-1": `${SECRET}.${K}` },
        own_hosts: { [K]: { computer_id: "new-1", excluded: false, revision: 1 } },
      }),
    );
    expect(s.states).toEqual(["pending", "synced"]);
    expect(own.state).toEqual({ state: "synced", computer_id: "new-1", revision: 1 });
    // While the new entry was being saved its card was already known as this computer's.
    expect(s.pendingIds).toEqual(["new-1"]);
    // Loading the same book again changes nothing and sends nothing.
    s.generation++;
    load();
    await settle();
    expect(s.saves).toHaveLength(1);
  });

  it("adopts the entry the person paired by hand, and keeps its note, picture and password", async () => {
    const start = doc({
      computers: [{ id: "m", name: "my pc", note: "desk", wallpaper: "00".repeat(16) }, { id: "dup", name: "again" }],
      pairs: { m: `old.${K}`, dup: `older.${K}` },
      passwords: { m: "pw", dup: "pw2" },
    });
    const { s, load } = rig(start);
    load();
    await settle();
    expect(s.book.computers).toEqual([
      { id: "m", name: "Office desktop", note: "desk", wallpaper: "00".repeat(16), platform: "windows", incoming_mode: "on-request" },
    ]);
    expect(s.book.pairs).toEqual({ m: `${SECRET}.${K}` });
    expect(s.book.passwords).toEqual({ m: "pw" });
  });

  it("after a merge, restores what another device changed of this computer with a higher revision", async () => {
    const { s, sync, own, load } = rig();
    load();
    await settle();
    // Another device renamed this computer without touching the record.
    const theirs = structuredClone(s.book);
    (theirs.computers as { name: string }[])[0].name = "Renamed elsewhere";
    s.book = theirs;
    s.version++;
    sync.bookChanged(s.version);
    await settle();
    expect((s.book.computers as { name: string }[])[0].name).toBe("Office desktop");
    expect((s.book.own_hosts as Record<string, { revision: number }>)[K].revision).toBe(2);
    expect(own.state).toEqual({ state: "synced", computer_id: "new-1", revision: 2 });
  });

  it("leaves an excluded record alone until restored, and saves a load that had to drop leftovers", async () => {
    const start = doc({
      computers: [{ id: "left", name: "leftover" }],
      pairs: { left: `x.${K}` },
      own_hosts: { [K]: { computer_id: "left", revision: 3, excluded: true } },
    });
    const { s, sync, own, load } = rig(start);
    load();
    expect(sync.local.computers).toEqual([]); // dropped at load
    await settle();
    expect(own.state).toEqual({ state: "excluded", computer_id: "left", revision: 3 });
    expect(s.saves).toHaveLength(1);
    expect(s.book).toEqual(doc({ own_hosts: { [K]: { computer_id: "left", revision: 3, excluded: true } } }));
    await own.reconcile(true);
    await settle();
    expect(s.book.own_hosts).toEqual({ [K]: { computer_id: "left", revision: 4, excluded: false } });
    expect((s.book.computers as { id: string }[]).map((c) => c.id)).toEqual(["left"]);
    expect(own.state).toEqual({ state: "synced", computer_id: "left", revision: 4 });
  });

  it("reports a save that keeps failing, with the server's retry-after, and is synced once it is stored", async () => {
    const { s, own, load } = rig();
    s.forced.push({ ok: false, error: "rate-limited", retryAfterS: 60 });
    load();
    await settle();
    expect(own.state).toEqual({ state: "error", phase: "save", error: "rate-limited", retryAt: 60_000 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(own.state).toMatchObject({ state: "synced", revision: 1 });
  });

  const failures: { name: string; answer: AccountResult; start?: Doc; want: OwnHostState }[] = [
    { name: "no host runs here", answer: { ok: true, binding: null }, want: { state: "unavailable" } },
    { name: "a refused binding", answer: { ok: false, error: "owner-binding-unsupported" }, want: { state: "error", phase: "binding", error: "owner-binding-unsupported" } },
    { name: "a binding without a usable host key", answer: { ok: true, binding: binding({ host_key: "../x" }) }, want: { state: "error", phase: "binding", error: "invalid-owner-binding" } },
    {
      name: "a revision that cannot grow",
      answer: { ok: true, binding: binding({ name: "new name" }) },
      start: doc({ computers: [{ id: "c", name: "old" }], pairs: { c: `${SECRET}.${K}` }, own_hosts: { [K]: { computer_id: "c", revision: 2 ** 53 - 1, excluded: false } } }),
      want: { state: "error", phase: "record", error: "damaged own-host revision" },
    },
  ];
  it.each(failures)("changes nothing on $name", async ({ answer, start, want }) => {
    const { s, sync, own, load } = rig(start ?? doc());
    s.binding = answer;
    load();
    const before = structuredClone(sync.local);
    await settle();
    expect(own.state).toEqual(want);
    expect(sync.local).toEqual(before);
    expect(s.saves).toHaveLength(0);
  });

  it("asks again after a transient binding failure, with the queue's back-off", async () => {
    const { s, own, load } = rig();
    s.binding = { ok: false, error: "network" };
    load();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(249);
    expect(s.floors).toHaveLength(1);
    s.binding = { ok: true, binding: binding() };
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    // The second ask filed the computer, a third confirmed it once stored.
    expect(s.floors).toHaveLength(3);
    expect(own.state).toMatchObject({ state: "synced" });
  });

  it("a session change drops the wait and nothing more is sent for the old account", async () => {
    const { s, sync, own, load } = rig();
    s.forced.push({ ok: false, error: "network" });
    load();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.saves).toHaveLength(1);
    s.generation++;
    sync.reset();
    sync.forget();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.saves).toHaveLength(1);
    expect(own.state).toEqual({ state: "idle" });
  });

  it("sends the access floors the book holds: the facts' revision, one more when conflicted", () => {
    const facts = (revision: number, conflicted?: true) => ({
      v: 1,
      revision,
      updated_at: "2026-01-02T03:04:05Z",
      common_password: false,
      grants: {},
      ...(conflicted ? { conflicted } : {}),
    });
    const d = doc({
      own_hosts: {
        [K]: { computer_id: "a", revision: 1, excluded: false, access_facts: facts(4) },
        ["cd".repeat(32)]: { computer_id: "b", revision: 1, excluded: true, access_facts: facts(7, true) },
        ["ef".repeat(32)]: { computer_id: "c", revision: 1, excluded: false, access_facts: { v: 2 } },
        NOTAKEY: { computer_id: "d", revision: 1, excluded: false, access_facts: facts(1) },
      },
    });
    expect(accessFloors(d)).toEqual({ [K]: 4, ["cd".repeat(32)]: 8 });
  });
});
