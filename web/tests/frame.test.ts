// The rules behind the frame's dialogs: what the add and edit dialog accepts and writes, the first
// steps, the settings shared through the address book, the kept past sessions and the agent
// edition's administrator password.
import { describe, expect, it } from "vitest";
import { webcrypto } from "node:crypto";
import { demoAdminPassword } from "../src/demo/adapters";
import { ADMIN_TRIES_KEY, ADMIN_VERIFIER_KEY, storedAdminPassword } from "../src/shell/admin_password";
import { PREFIX, type Storage } from "../src/shell/settings";
import { dropComputer, groupProblem, groupsOf, inputProblems, putComputer, putGroup } from "../src/shell/computers";
import { checklistShown, doneSteps, type StepFacts } from "../src/shell/firstSteps";
import { addSession, readSessions, type PastSession } from "../src/shell/history";
import { changePlan, readPlan } from "../src/shell/shared";
import { dialogAfterSessions, type FrameDialog } from "../src/app/dialogs";

const BOOK = [
  { id: "a", address: "482913507" },
  { id: "b", address: "731205948" },
];

describe("the add and edit dialog", () => {
  it("accepts nine digits not starting with 0 that no other computer has, and a name", () => {
    const cases: [{ id?: string; name: string; address: string }, object][] = [
      [{ name: "Lab", address: "123 456 789" }, {}],
      [{ name: "Lab", address: "123-456\u00a0789" }, {}],
      [{ name: "Lab", address: "123.456.789" }, {}],
      [{ name: "Lab", address: "12345678" }, { address: "address" }],
      [{ name: "Lab", address: "012345678" }, { address: "address" }],
      [{ name: "Lab", address: "1234567890" }, { address: "address" }],
      [{ name: "Lab", address: "12345678a" }, { address: "address" }],
      [{ name: "Lab", address: "482 913 507" }, { address: "exists" }],
      // Its own address is no clash while editing.
      [{ id: "a", name: "Lab", address: "482913507" }, {}],
      [{ id: "a", name: "Lab", address: "731205948" }, { address: "exists" }],
      [{ name: "   ", address: "123456789" }, { name: "name" }],
      [{ name: "x".repeat(65), address: "" }, { address: "address", name: "name" }],
    ];
    for (const [input, want] of cases) expect(inputProblems(input, BOOK), JSON.stringify(input)).toEqual(want);
  });

  it("writes a new computer, then changes only what the dialog edits; removal takes its password and pair", () => {
    const doc: Record<string, unknown> = {
      computers: [{ id: "a", name: "Old", address: "482913507", os: "linux", wallpaper: "data:x" }],
      groups: [{ id: "g", name: "Office", icon: "office" }],
      passwords: { a: "kept" },
      pairs: { a: "s.k" },
    };
    const id = putComputer(doc, { name: " Lab ", address: "123 456 789", group: "g", password: "pw" }, () => "n1");
    expect(id).toBe("n1");
    expect((doc.computers as unknown[])[1]).toEqual({ id: "n1", name: "Lab", address: "123456789", group: "g" });
    expect(doc.passwords).toEqual({ a: "kept", n1: "pw" });
    // An edit keeps the other screens' members; a group the book lacks counts as none; no password
    // typed keeps the saved one.
    expect(putComputer(doc, { id: "a", name: "New", address: "482913507", group: "gone" }, () => "x")).toBe("a");
    expect((doc.computers as unknown[])[0]).toEqual({ id: "a", name: "New", address: "482913507", os: "linux", wallpaper: "data:x" });
    expect((doc.passwords as Record<string, string>).a).toBe("kept");
    expect(putComputer(doc, { id: "gone", name: "x", address: "111111111", group: null }, () => "x")).toBeNull();
    expect(dropComputer(doc, "a")).toBe(true);
    expect(dropComputer(doc, "a")).toBe(false);
    expect(doc.passwords).toEqual({ n1: "pw" });
    expect(doc.pairs).toEqual({});
    expect((doc.computers as { id: string }[]).map((c) => c.id)).toEqual(["n1"]);
  });

  it("names a new group once, whatever its case, with an icon the list has", () => {
    const doc: Record<string, unknown> = { computers: [], groups: [{ id: "g", name: "Office", icon: "office" }, { bad: 1 }] };
    const groups = groupsOf(doc);
    expect(groups).toEqual([{ id: "g", name: "Office", icon: "office" }]);
    expect([" office ", "", "Home"].map((n) => groupProblem(n, groups))).toEqual(["exists", "name", null]);
    putGroup(doc, { name: " Home ", icon: "no-such-icon" }, () => "h");
    expect(groupsOf(doc)[1]).toEqual({ id: "h", name: "Home", icon: "folder" });
  });
});

describe("the first steps", () => {
  const none: StepFacts = { server: [], computers: 0, sessions: 0, invited: false, secondComputer: null };
  it("count each step from the account's word or from what this computer saw", () => {
    const cases: [Partial<StepFacts>, string[]][] = [
      [{}, []],
      [{ computers: 1 }, ["add_computer"]],
      [{ sessions: 2 }, ["first_connection"]],
      [{ invited: true }, ["invite"]],
      [{ server: ["second_computer", "first_connection"] }, ["first_connection", "second_computer"]],
      // Two active devices make the step done; a devices list that says otherwise undoes the word.
      [{ secondComputer: true }, ["second_computer"]],
      [{ server: ["second_computer"], secondComputer: false }, []],
    ];
    for (const [facts, want] of cases) expect([...doneSteps({ ...none, ...facts })].sort(), JSON.stringify(facts)).toEqual(want.sort());
  });

  it("show while a step is left and the list is not hidden", () => {
    const all = doneSteps({ server: ["second_computer", "first_connection", "invite"], computers: 3, sessions: 0, invited: false, secondComputer: null });
    expect(checklistShown(all, false)).toBe(false);
    expect(checklistShown(new Set(), false)).toBe(true);
    expect(checklistShown(new Set(), true)).toBe(false);
  });
});

describe("the shared settings", () => {
  const local = { locale: "system", theme: "dark", smoothing: "1", scrollSpeed: "2", gameMouse: true };
  it("take the book's valid values and, on the first read only, send what the book lacks and is not a default", () => {
    const book = { theme: "light", smoothing: "9", locale: "system" };
    expect(readPlan(book, local, true)).toEqual({ apply: { theme: "light" }, send: { scrollSpeed: "2" } });
    expect(readPlan(book, local, false)).toEqual({ apply: { theme: "light" }, send: {} });
    expect(readPlan(null, local, true).send).toEqual({ theme: "dark", scrollSpeed: "2" });
    expect(readPlan({ gameMouse: false, scrollSpeed: "0.5" }, local, false).apply).toEqual({ gameMouse: false, scrollSpeed: "0.5" });
  });

  it("send a later change only when it differs from before and from the book's last value", () => {
    const before = { ...local };
    const cases: [Record<string, unknown>, Record<string, unknown>, Record<string, unknown>][] = [
      [{ theme: "light" }, { theme: "dark" }, { theme: "light" }],
      [{ theme: "light" }, { theme: "light" }, {}],
      [{ theme: "blue" }, {}, {}],
      [{ smoothing: "2", scrollSpeed: "3" }, {}, { smoothing: "2", scrollSpeed: "3" }],
    ];
    for (const [change, seen, want] of cases) expect(changePlan(before, { ...before, ...change }, seen), JSON.stringify(change)).toEqual(want);
  });
});

describe("the kept past sessions", () => {
  const now = Date.parse("2026-06-01T12:00:00Z");
  const at = (days: number) => new Date(now - days * 86_400_000).toISOString();
  const s = (id: string, days: number): PastSession => ({ id, computer_id: null, address: "123456789", name: "", at: at(days), duration_s: 5 });

  it("hold well-formed entries younger than 90 days, newest first, at most 200", () => {
    expect(readSessions([s("old", 91), s("b", 2), s("a", 1)], now).map((x) => x.id)).toEqual(["a", "b"]);
    expect(readSessions([s("a", 1), { ...s("b", 1), duration_s: "5" }], now)).toEqual([]);
    expect(readSessions([s("a", 1), { ...s("b", 1), computer_id: 3 }], now)).toEqual([]);
    expect(readSessions("junk", now)).toEqual([]);
    const many = Array.from({ length: 230 }, (_, i) => s(`s${i}`, i / 10));
    const kept = addSession(many, s("new", 0), now);
    expect(kept.length).toBe(200);
    expect(kept[0]!.id).toBe("new");
  });

  it("put a written session first and drop its older entry", () => {
    const kept = addSession([s("a", 1), s("b", 2)], { ...s("b", 0), duration_s: 60 }, now);
    expect(kept.map((x) => [x.id, x.duration_s])).toEqual([["b", 60], ["a", 5]]);
  });
});

describe("the agent edition's administrator password", () => {
  it("asks for a wait of 30 s from the fifth wrong try in a row; a right one resets the count", async () => {
    let clock = 0;
    const pw = demoAdminPassword(true, () => clock);
    for (let i = 0; i < 4; i++) expect(await pw.check("wrong")).toEqual({ ok: false });
    expect(await pw.check("correct horse battery")).toEqual({ ok: true });
    for (let i = 0; i < 4; i++) await pw.check("wrong");
    expect(await pw.check("wrong")).toEqual({ ok: false, waitS: 30 });
    clock = 12_000;
    expect(await pw.check("correct horse battery")).toEqual({ ok: false, waitS: 18 });
    clock = 30_000;
    expect(await pw.check("wrong")).toEqual({ ok: false, waitS: 30 });
    clock = 61_000;
    expect(await pw.check("correct horse battery")).toEqual({ ok: true });
    const unset = demoAdminPassword(false);
    expect(await unset.isSet()).toBe(false);
    await unset.set("a new long password");
    expect([await unset.isSet(), (await unset.check("a new long password")).ok]).toEqual([true, true]);
  });
});

describe("the agent edition's administrator password in the program", () => {
  // Node 18 has no global Web Crypto.
  if (!globalThis.crypto?.subtle) Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true });
  const memory = (entries: Record<string, string>): Storage =>
    ({ getItem: (k: string) => entries[k] ?? null, setItem: (k: string, v: string) => void (entries[k] = v), removeItem: (k: string) => void delete entries[k] }) as Storage;

  it("keeps a verifier only, and the wait after five wrong tries across a restart", async () => {
    const kept: Record<string, string> = {};
    let clock = 1_000_000;
    const first = storedAdminPassword(memory(kept), () => clock);
    expect(await first.isSet()).toBe(false);
    await first.set("a long admin password");
    expect(JSON.stringify(kept)).not.toContain("a long admin password");
    expect(Object.keys(kept).sort()).toEqual([PREFIX + ADMIN_TRIES_KEY, PREFIX + ADMIN_VERIFIER_KEY].sort());
    for (let i = 0; i < 4; i++) expect(await first.check("wrong")).toEqual({ ok: false });
    expect(await first.check("a long admin password")).toEqual({ ok: true });
    for (let i = 0; i < 4; i++) await first.check("wrong");
    expect(await first.check("wrong")).toEqual({ ok: false, waitS: 30 });
    // The program starts again: still set, still waiting, even for the right password.
    clock += 12_000;
    const again = storedAdminPassword(memory(kept), () => clock);
    expect(await again.isSet()).toBe(true);
    expect(await again.check("a long admin password")).toEqual({ ok: false, waitS: 18 });
    clock += 18_000;
    expect(await again.check("wrong")).toEqual({ ok: false, waitS: 30 });
    clock += 30_000;
    expect(await again.check("a long admin password")).toEqual({ ok: true });
    expect(await again.check("wrong")).toEqual({ ok: false });
    // A clock set far back waits no longer than 30 s.
    for (let i = 0; i < 4; i++) await again.check("wrong");
    clock -= 3_600_000;
    expect((await again.check("a long admin password")).waitS).toBe(30);
    // A change replaces the verifier.
    clock += 3_700_000;
    await again.set("another admin password");
    expect((await again.check("a long admin password")).ok).toBe(false);
    expect((await again.check("another admin password")).ok).toBe(true);
  }, 20_000);

  it("takes a damaged record for none, and says so when storage does not keep a new one", async () => {
    for (const bad of ["{", '{"salt":"AAAA","iterations":1,"hash":"AAAA"}', '{"salt":1}', "null"]) {
      const pw = storedAdminPassword(memory({ [PREFIX + ADMIN_VERIFIER_KEY]: bad }));
      expect(await pw.isSet(), bad).toBe(false);
      expect(await pw.check(""), bad).toEqual({ ok: false });
    }
    const refusing = { getItem: () => null, setItem: () => { throw new Error("full"); }, removeItem: () => {} } as unknown as Storage;
    await expect(storedAdminPassword(refusing).set("a long admin password")).rejects.toThrow();
    await expect(storedAdminPassword(null).set("a long admin password")).rejects.toThrow();
  }, 20_000);
});

describe("the relay banner", () => {
  it("names the first relay that is not fine, as an outage or else as degraded", async () => {
    const { relayProblem } = await import("../src/shell/status");
    const relays = (...r: [string, string][]) => ({ overall: "x", relays: r.map(([region, status]) => ({ region, status })), updated_at: null });
    const cases: [unknown, unknown][] = [
      [null, null],
      [{ relays: "no" }, null],
      [relays(["Frankfurt", "ok"], ["Helsinki", "ok"]), null],
      [relays(["Frankfurt", "ok"], ["Helsinki", "outage"], ["Paris", "degraded"]), { kind: "outage", region: "Helsinki" }],
      [relays(["Paris", "degraded"], ["Helsinki", "outage"]), { kind: "degraded", region: "Paris" }],
      [relays(["Oslo", "maintenance"]), { kind: "degraded", region: "Oslo" }],
    ];
    for (const [status, want] of cases) expect(relayProblem(status), JSON.stringify(status)).toEqual(want);
  });
});

describe("the note that a session ended", () => {
  it("goes when a new session starts, and stays while sessions only end", () => {
    const ended: FrameDialog = { kind: "ended", ended: { target: { address: "482913507" }, durationS: 12, reason: "other" } };
    expect(dialogAfterSessions(ended, ["a", "b"], ["b", "c"])).toBeNull();
    expect(dialogAfterSessions(ended, [], ["a"])).toBeNull();
    expect(dialogAfterSessions(ended, ["a", "b"], ["b"])).toBe(ended);
    expect(dialogAfterSessions(ended, ["a"], ["a"])).toBe(ended);
    // A session that ended at once: its start reaches the list after its note; the note stays.
    const own: FrameDialog = { kind: "ended", ended: { id: "c", target: { address: "482913507" }, durationS: 0, reason: "other" } };
    expect(dialogAfterSessions(own, ["a"], ["a", "c"])).toBe(own);
    expect(dialogAfterSessions(own, ["a"], ["a", "d"])).toBeNull();
    // Other dialogs are the person's own doing and stay.
    const add: FrameDialog = { kind: "add" };
    expect(dialogAfterSessions(add, [], ["a"])).toBe(add);
    expect(dialogAfterSessions(null, [], ["a"])).toBeNull();
  });
});
