import { describe, expect, it } from "vitest";
import { combineAccessFacts, merge, normalise, type Doc } from "../src/account/merge";

const doc = (d: Partial<Doc>): Doc => ({ computers: [], groups: [], passwords: {}, pairs: {}, ...d });
const A = { id: "a", name: "Alpha", address: "111 111 111" };
const B = { id: "b", name: "Beta", address: "222 222 222" };
const C = { id: "c", name: "Gamma", address: "333 333 333" };
const HOST = "f".repeat(64);
const own = (rev: number, excluded: boolean, computer_id = "a") => ({ computer_id, revision: rev, excluded });

describe("merge of three address books", () => {
  const cases: { name: string; base: Doc; local: Doc; remote: Doc; want: Partial<Doc> }[] = [
    {
      name: "local name and remote address of one computer both kept",
      base: doc({ computers: [A] }),
      local: doc({ computers: [{ ...A, name: "Mine" }] }),
      remote: doc({ computers: [{ ...A, address: "999 999 999" }] }),
      want: { computers: [{ id: "a", name: "Mine", address: "999 999 999" }] },
    },
    {
      name: "both renamed: the local name wins",
      base: doc({ computers: [A] }),
      local: doc({ computers: [{ ...A, name: "Mine" }] }),
      remote: doc({ computers: [{ ...A, name: "Theirs" }] }),
      want: { computers: [{ ...A, name: "Mine" }] },
    },
    {
      name: "deleted here, changed there: stays deleted",
      base: doc({ computers: [A, B] }),
      local: doc({ computers: [B] }),
      remote: doc({ computers: [{ ...A, name: "Theirs" }, B] }),
      want: { computers: [B] },
    },
    {
      name: "deleted there, untouched here: gone",
      base: doc({ computers: [A, B] }),
      local: doc({ computers: [A, B] }),
      remote: doc({ computers: [B] }),
      want: { computers: [B] },
    },
    {
      name: "deleted there, changed here: kept with the local change",
      base: doc({ computers: [A, B] }),
      local: doc({ computers: [{ ...A, name: "Mine" }, B] }),
      remote: doc({ computers: [B] }),
      want: { computers: [B, { ...A, name: "Mine" }] },
    },
    {
      name: "added on both sides: remote order, then the local additions",
      base: doc({ computers: [A] }),
      local: doc({ computers: [A, C] }),
      remote: doc({ computers: [B, A] }),
      want: { computers: [B, A, C] },
    },
    {
      name: "a password changed on both sides: local wins; a remote-only key stays",
      base: doc({ passwords: { a: "one" } }),
      local: doc({ passwords: { a: "mine" } }),
      remote: doc({ passwords: { a: "theirs", b: "new" } }),
      want: { passwords: { a: "mine", b: "new" } },
    },
    {
      name: "an unknown member comes from the server only",
      base: doc({}),
      local: doc({ local_extra: 1 }),
      remote: doc({ server_extra: 2 }),
      want: { server_extra: 2, local_extra: undefined },
    },
    {
      name: "this device's view of its access is never stored",
      base: doc({}),
      local: doc({ computers: [{ ...A, device_key: "k", device_access: "granted" }] }),
      remote: doc({}),
      want: { computers: [A] },
    },
    {
      name: "settings merge by key, each side falling back to the base",
      base: doc({ settings: { theme: "dark", lang: "en" } }),
      local: doc({ settings: { theme: "light", lang: "en" } }),
      remote: doc({}),
      want: { settings: { theme: "light", lang: "en" } },
    },
  ];
  it.each(cases)("$name", ({ base, local, remote, want }) => {
    const got = merge(base, local, remote);
    for (const [k, v] of Object.entries(want)) expect(got[k]).toEqual(v);
  });

  it("gives the server's book when nothing changed here", () => {
    const b = doc({ computers: [A, B], groups: [{ id: "g", name: "Work" }], passwords: { a: "x" }, pairs: { b: `s.${"e".repeat(64)}` }, blocked: [], settings: { theme: "dark" } });
    const r = doc({
      computers: [{ ...B, name: "Beta 2" }, C, { ...A, group: "g" }],
      groups: [{ id: "g", name: "Office" }, { id: "h", name: "Home" }],
      passwords: { c: "y" },
      pairs: {},
      blocked: [{ id: "v1", name: "viewer" }],
      settings: { theme: "light" },
      note: "server only",
      own_hosts: { [HOST]: own(2, false, "a") },
    });
    expect(merge(b, b, r)).toEqual(r);
  });

  it("fails on a document without computers", () => {
    const broken = { groups: [], passwords: {} } as Doc;
    expect(() => merge(doc({}), doc({}), broken)).toThrow(/computers/);
  });
});

describe("own-host records", () => {
  it("an exclusion beats an inclusion at the same revision; then the lower computer id", () => {
    const base = doc({ computers: [A], own_hosts: { [HOST]: own(2, false) } });
    const local = doc({ computers: [A], own_hosts: { [HOST]: own(3, false) } });
    const remote = doc({ computers: [A], own_hosts: { [HOST]: own(3, true) } });
    const got = merge(base, local, remote);
    expect(got.own_hosts).toEqual({ [HOST]: own(3, true) });
    expect(got.computers).toEqual([]);

    const tie = merge(base, doc({ computers: [A, B], own_hosts: { [HOST]: own(3, false, "b") } }), doc({ computers: [A], own_hosts: { [HOST]: own(3, false, "a") } }));
    expect((tie.own_hosts as Record<string, { computer_id: string }>)[HOST].computer_id).toBe("a");
  });

  it("a side that dropped its own-host computer excludes it at the next revision", () => {
    const base = doc({ computers: [A, B], pairs: { a: `p.${HOST}` }, own_hosts: { [HOST]: own(4, false) } });
    const local = doc({ computers: [B], pairs: {}, own_hosts: { [HOST]: own(4, false) } });
    const got = merge(base, local, base);
    expect(got.own_hosts).toEqual({ [HOST]: own(5, true) });
    expect(got.computers).toEqual([B]);
    expect(got.pairs).toEqual({});
  });

  it("refuses to count past the largest safe revision", () => {
    const top = 2 ** 53 - 1;
    const base = doc({ computers: [A], own_hosts: { [HOST]: own(top, false) } });
    expect(() => merge(base, doc({ own_hosts: { [HOST]: own(top, false) } }), base)).toThrow("damaged own-host revision");
  });

  it("normalising drops the leftovers of an excluded host, and returns the same object when clean", () => {
    const leftover = doc({ computers: [A, B], pairs: { a: `p.${HOST}` }, passwords: { a: "pw", b: "pw2" }, own_hosts: { [HOST]: own(3, true) } });
    const n = normalise(leftover);
    expect(n.computers).toEqual([B]);
    expect(n.pairs).toEqual({});
    expect(n.passwords).toEqual({ b: "pw2" });
    expect(normalise(n)).toBe(n);
  });
});

describe("access facts", () => {
  const K1 = "1".repeat(64);
  const facts = (revision: number, grants: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
    v: 1,
    revision,
    updated_at: "2026-12-01T10:00:00.5Z",
    common_password: false,
    grants,
    ...extra,
  });
  const grant = (revision: number, perms: string[]) => ({ revision, enabled: true, has_pair: false, perms });

  it("takes the highest revision, ignoring invalid values", () => {
    const low = facts(1, { [K1]: grant(1, ["view"]) }, { note: "kept" });
    const high = facts(2, { [K1]: grant(2, ["view", "input"]) });
    const invalid = facts(9, { [K1]: grant(1, ["input"]) });
    expect(combineAccessFacts([low, invalid, high, undefined])).toEqual({ ...high, note: "kept" });
  });

  it("marks a conflict when equal revisions disagree, and is deterministic about the winner", () => {
    const x = facts(3, { [K1]: grant(1, ["view"]) });
    const y = facts(3, { [K1]: grant(1, ["view", "files"]) });
    const one = combineAccessFacts([x, y]);
    expect(one?.conflicted).toBe(true);
    expect(combineAccessFacts([y, x])).toEqual(one);
    // Order of perms alone is no disagreement.
    expect(combineAccessFacts([y, facts(3, { [K1]: grant(1, ["files", "view"]) })])?.conflicted).toBeUndefined();
  });

  it.each([
    ["wrong version", { v: 2 }],
    ["zero revision", { revision: 0 }],
    ["date that does not parse", { updated_at: "2026-13-45T99:00:00Z" }],
    ["conflicted false", { conflicted: false }],
    ["grant key in upper case", { grants: { ["A".repeat(64)]: grant(1, ["view"]) } }],
    ["perms without view", { grants: { [K1]: grant(1, ["input"]) } }],
    ["repeated perm", { grants: { [K1]: grant(1, ["view", "view"]) } }],
  ])("refuses %s", (_name, change) => {
    expect(combineAccessFacts([{ ...facts(1, {}), ...change }])).toBeUndefined();
  });
});
