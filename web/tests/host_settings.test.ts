// This computer's host settings: the live values read from the host status, the setters with what
// they leave in the security history, the lists, the back end's failures as the person reads them,
// the password rule, the blocked viewers kept in step with the address book, and this device's grant
// found through its viewer key.
import { describe, expect, it } from "vitest";
import { BlockSync } from "../src/host/blocks";
import {
  askViewerKey, deviceAccessOf, errorKey, grantPerms, historyOf, incomingModeKey, mergeBlocks, passwordProblem, readBlocked, readGrants, readHostSettings,
  readReturning, readViewerKey, type Block, type HostChange, type HistoryEntry,
} from "../src/host/model";
import { HostStore, type HostDeps } from "../src/host/store";

const status = (over: Record<string, unknown> = {}) => ({
  address: "318452906", address_mode: "fixed", address_rotates_at: null, online: true, incoming_mode: "on-request",
  accept_requests: true, allow_agents: false, ...over,
});

// A host whose commands answer from a table; every call, event handler and history entry is kept.
function fakeHost(answers: Record<string, unknown> = {}, hosts = true) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const history: HistoryEntry[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const deps: HostDeps = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      const a = cmd in answers ? answers[cmd] : cmd === "engine_host_start" ? status() : null;
      return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a);
    },
    listen: (event, h) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    },
    hosts: () => Promise.resolve(hosts),
    record: (e) => history.push(e),
  };
  const store = new HostStore(deps);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { store, calls, history, fire: (event: string, p: unknown) => handlers.get(event)?.(p), settle };
}

describe("the host status's settings", () => {
  const rows: [string, unknown, ReturnType<typeof readHostSettings>][] = [
    ["on request, fixed", status(), { address: "318452906", unattended: false, locked: false, accept: true, agents: false, mode: "fixed", rotatesAt: null }],
    [
      "unattended, rotating, requests off, agents in",
      status({ incoming_mode: "unattended", address_mode: "rotating", address_rotates_at: "2026-12-16T04:00:00Z", accept_requests: false, allow_agents: true }),
      { address: "318452906", unattended: true, locked: false, accept: false, agents: true, mode: "rotating", rotatesAt: "2026-12-16T04:00:00Z" },
    ],
    ["no address yet", status({ address: "" }), { address: null, unattended: false, locked: false, accept: true, agents: false, mode: "fixed", rotatesAt: null }],
    // A stored password the locked password storage keeps away is shown as locked, never as off; a
    // password in use is on whatever else is said.
    [
      "password locked away",
      status({ password_locked: true }),
      { address: "318452906", unattended: false, locked: true, accept: true, agents: false, mode: "fixed", rotatesAt: null },
    ],
    [
      "unattended wins over a stale lock",
      status({ incoming_mode: "unattended", password_locked: true }),
      { address: "318452906", unattended: true, locked: false, accept: true, agents: false, mode: "fixed", rotatesAt: null },
    ],
    ["not a status", { address: "1" }, null],
    ["null", null, null],
  ];
  it.each(rows)("%s", (_, v, want) => expect(readHostSettings(v)).toEqual(want));

  // What the incoming mode says is what a viewer meets: a password with requests on still asks the
  // others; requests off without a password lets nobody in.
  it.each([
    [true, true, "thisComputer.mode.either"],
    [true, false, "thisComputer.mode.passwordOnly"],
    [false, true, "thisComputer.mode.onRequest"],
    [false, false, "thisComputer.mode.closed"],
  ])("password %s, requests %s: %s", (unattended, accept, key) => expect(incomingModeKey(unattended, accept)).toBe(key));

  it("follow the engine-host event, and a start answered after it paints nothing older", async () => {
    const h = fakeHost({ engine_host_start: status({ accept_requests: true }) });
    let seen = 0;
    h.store.subscribe(() => seen++);
    await h.settle();
    h.fire("engine-host", status({ accept_requests: false }));
    expect(h.store.settings?.accept).toBe(false);
    expect(h.store.state).toBe("ready");
    expect(seen).toBeGreaterThan(0);
  });

  it.each([
    ["a host that did not start", { engine_host_start: new Error("signed_out") }, true, "stopped"],
    ["no host in this program", {}, false, "off"],
  ] as const)("%s shows no values", async (_, answers, hosts, state) => {
    const h = fakeHost(answers, hosts);
    h.store.subscribe(() => {});
    await h.settle();
    await h.settle();
    expect([h.store.state, h.store.settings]).toEqual([state, null]);
  });
});

describe("the setters", () => {
  // Each row: the shown status, the change, the command and its arguments, the history entries.
  const rows: [string, Record<string, unknown>, (s: HostStore) => Promise<unknown>, [string, Record<string, unknown>], string[]][] = [
    ["a first password", status(), (s) => s.setUnattended("correct horse battery"), ["engine_set_unattended", { password: "correct horse battery" }], ["unattended_enabled"]],
    ["a new password", status({ incoming_mode: "unattended" }), (s) => s.setUnattended("another long one!"), ["engine_set_unattended", { password: "another long one!" }], ["unattended_changed"]],
    ["the password removed", status({ incoming_mode: "unattended" }), (s) => s.setUnattended(null), ["engine_clear_unattended", {}], ["unattended_disabled"]],
    ["requests off", status(), (s) => s.setAccept(false), ["engine_set_accept", { on: false }], ["requests_off"]],
    ["requests on", status({ accept_requests: false }), (s) => s.setAccept(true), ["engine_set_accept", { on: true }], ["requests_on"]],
    ["requests on again", status(), (s) => s.setAccept(true), ["engine_set_accept", { on: true }], []],
    ["agents in", status(), (s) => s.setAgents(true), ["engine_set_allow_agents", { on: true }], []],
    ["rotating", status(), (s) => s.setMode("rotating"), ["engine_set_address_mode", { mode: "rotating" }], ["address_rotating"]],
    ["fixed", status({ address_mode: "rotating" }), (s) => s.setMode("fixed"), ["engine_set_address_mode", { mode: "fixed" }], ["address_fixed"]],
    ["fixed again", status(), (s) => s.setMode("fixed"), ["engine_set_address_mode", { mode: "fixed" }], []],
  ];
  it.each(rows)("%s", async (_, shown, act, call, kinds) => {
    const h = fakeHost({ engine_host_start: shown });
    h.store.subscribe(() => {});
    await h.settle();
    await act(h.store);
    expect(h.calls.at(-1)).toEqual(call);
    expect(h.history.map((e) => e.kind)).toEqual(kinds);
  });

  it("write no history when the back end refuses", async () => {
    const h = fakeHost({ engine_set_unattended: new Error("too short"), engine_set_accept: new Error("the host is not started") });
    h.store.subscribe(() => {});
    await h.settle();
    await expect(h.store.setUnattended("short")).rejects.toBe("too short");
    await expect(h.store.setAccept(false)).rejects.toBe("the host is not started");
    expect(h.history).toEqual([]);
  });

  it("revoke a returning viewer by the name the list has now, and unblock one out of the book too", async () => {
    const forgotten: string[] = [];
    const h = fakeHost({ engine_returning: [{ id: "p-1", name: "", device: "maria-laptop", since: "" }] });
    h.store.blocks = { exclusive: (op) => op(), forget: async (id) => void forgotten.push(id) };
    await h.store.revoke("p-1");
    await h.store.unblock({ id: "b-7", name: "Eve", device: "eve-pc", since: "", reported: false });
    expect(h.calls).toEqual([
      ["engine_returning", undefined],
      ["engine_revoke_returning", { id: "p-1" }],
      ["engine_unblock", { id: "b-7" }],
    ]);
    expect(h.history).toEqual([
      { kind: "returning_revoked", subject: "maria-laptop" },
      { kind: "viewer_unblocked", subject: "Eve" },
    ]);
    expect(forgotten).toEqual(["b-7"]);
  });

  it("send a device's grant with its revision and show the answered listing", async () => {
    const client = { id: `g-${"ab".repeat(32)}`, name: "Phone", device: "Pixel", since: "", enabled: true, revision: 3, perms: ["view", "input"] };
    const h = fakeHost({ engine_set_device_grant: { available: true, clients: [{ ...client, revision: 4, perms: ["view", "clipboard", "files"] }] } });
    const after = await h.store.setGrant(readGrants({ available: true, clients: [client] }).clients[0]!, true, grantPerms(false, true));
    expect(h.calls).toEqual([["engine_set_device_grant", { id: client.id, revision: 3, enabled: true, perms: ["view", "clipboard", "files"] }]]);
    expect(after.clients[0]).toMatchObject({ revision: 4, perms: ["view", "clipboard", "files"] });
  });
});

describe("history entries", () => {
  const rows: [HostChange, HistoryEntry[]][] = [
    [{ kind: "unattended", before: false, on: true }, [{ kind: "unattended_enabled", subject: null }]],
    [{ kind: "unattended", before: true, on: true }, [{ kind: "unattended_changed", subject: null }]],
    [{ kind: "unattended", before: true, on: false }, [{ kind: "unattended_disabled", subject: null }]],
    [{ kind: "accept", before: true, on: true }, []],
    [{ kind: "agents", on: false }, []],
    [{ kind: "revoke", name: "" }, [{ kind: "returning_revoked", subject: null }]],
  ];
  it.each(rows)("%j", (c, want) => expect(historyOf(c)).toEqual(want));
});

describe("the lists", () => {
  it("keep items with a text id, with empty texts for the missing", () => {
    const v = [{ id: "p-1", name: "Ann", since: 5 }, { id: 7 }, "x", { id: "p-2", device: "pc", reported: true }];
    expect(readReturning(v)).toEqual([
      { id: "p-1", name: "Ann", device: "", since: "" },
      { id: "p-2", name: "", device: "pc", since: "" },
    ]);
    expect(readBlocked(v).map((b) => b.reported)).toEqual([false, true]);
    expect(readReturning({})).toEqual([]);
  });

  it.each([
    ["unavailable", { available: false, clients: [] }, { available: false, clients: [] }],
    ["not an object", null, { available: false, clients: [] }],
    [
      "a bad client left out, perms in their order",
      { available: true, clients: [{ id: "g-1", enabled: true, revision: 1, perms: ["files", "view", "bogus"] }, { id: "g-2", enabled: "yes", revision: 0 }] },
      { available: true, clients: [{ id: "g-1", name: "", device: "", since: "", enabled: true, revision: 1, perms: ["view", "files"] }] },
    ],
  ])("grants: %s", (_, v, want) => expect(readGrants(v)).toEqual(want));

  it.each([
    [false, false, ["view"]],
    [true, false, ["view", "input"]],
    [false, true, ["view", "clipboard", "files"]],
  ])("a grant with control %s and files %s sends %j", (control, files, want) => expect(grantPerms(control, files)).toEqual(want));
});

describe("failures as the person reads them", () => {
  const rows: [unknown, string][] = [
    ["too short", "unattended.tooShort"],
    ["invalid-password", "unattended.error.invalid"],
    ["password-invalid", "unattended.error.invalid"],
    ["temporary_identity_busy", "unattended.error.busy"],
    ["the host is not started", "unattended.error.notStarted"],
    ["host-unavailable", "unattended.error.notStarted"],
    ["the host service is not connected", "unattended.error.service"],
    ["host-password-timeout", "unattended.error.service"],
    ["device-grant-stale", "unattended.error.stale"],
    ["device-not-paired", "settings.failed"],
    ["password-apply-failed", "unattended.error.failed"],
    [new Error("the host service disconnected"), "unattended.error.service"],
    [{ odd: true }, "unattended.error.failed"],
  ];
  it.each(rows)("%j", (e, key) => expect(errorKey(e)).toBe(key));
});

describe("the password rule", () => {
  const rows: [string, string, string, string | null][] = [
    ["eleven characters", "a".repeat(11), "a".repeat(11), "unattended.tooShort"],
    ["twelve characters", "a".repeat(12), "a".repeat(12), null],
    ["twelve four-byte characters", "😀".repeat(12), "😀".repeat(12), null],
    ["eleven four-byte characters (22 code units)", "😀".repeat(11), "😀".repeat(11), "unattended.tooShort"],
    ["a NUL character", "a".repeat(20) + "\u0000", "a".repeat(20) + "\u0000", "unattended.tooShort"],
    ["a different repetition", "a".repeat(12), "a".repeat(13), "unattended.mismatch"],
  ];
  it.each(rows)("%s", (_, pw, repeat, want) => expect(passwordProblem(pw, repeat)).toBe(want));
});

const block = (n: number, over: Partial<Block> = {}): Block => ({
  id: `b-${n}`, key: `k${n}`, viewer_pk: n.toString(16).padStart(2, "0").repeat(32), account: null, device: `pc-${n}`, since: "", reported: false, ...over,
});

describe("blocked viewers merged with the address book", () => {
  const rows: [string, Block[], Block[], Block[], boolean, boolean][] = [
    ["both empty", [], [], [], false, false],
    ["blocked here: the book gains it", [block(1)], [], [block(1)], true, false],
    ["blocked elsewhere: the engine gains it", [], [block(2)], [block(2)], false, true],
    ["the same on both sides", [block(1)], [block(1)], [block(1)], false, false],
    ["a report on either side counts", [block(1, { reported: true })], [block(1)], [block(1, { reported: true })], true, false],
    ["a report in the book reaches the engine", [block(1)], [block(1, { reported: true })], [block(1, { reported: true })], false, true],
    ["book first, then the engine's new ones", [block(3), block(1)], [block(1), block(2)], [block(1), block(2), block(3)], true, true],
  ];
  it.each(rows)("%s", (_, engine, book, merged, bookChanged, engineChanged) =>
    expect(mergeBlocks(engine, book)).toEqual({ merged, book: bookChanged, engine: engineChanged }));

  // The sync against a fake engine and book: what is saved and what the engine is given.
  function world(engine: Block[], book: Block[], opts: { owner?: string | null; hosts?: boolean } = {}) {
    const w = { engine, book, calls: [] as string[], saves: 0 };
    const sync = new BlockSync({
      invoke: async (cmd, args) => {
        w.calls.push(cmd);
        expect(args.owner).toBe("acct-1-00");
        if (cmd === "engine_blocks_export") return w.engine;
        w.engine = args.entries as Block[];
        return null;
      },
      hosts: async () => opts.hosts ?? true,
      owner: () => (opts.owner === undefined ? "acct-1-00" : opts.owner),
      loaded: () => true,
      book: () => w.book,
      saveBook: async (list) => {
        w.saves++;
        w.book = list;
      },
    });
    return { w, sync };
  }

  it("saves the book and gives the engine the union, then a second run changes nothing", async () => {
    const { w, sync } = world([block(1)], [block(2)]);
    await sync.run();
    expect(w.book.map((b) => b.key)).toEqual(["k2", "k1"]);
    expect(w.engine.map((b) => b.key)).toEqual(["k2", "k1"]);
    await sync.run();
    expect(w.calls).toEqual(["engine_blocks_export", "engine_set_blocks", "engine_blocks_export"]);
    expect(w.saves).toBe(1);
  });

  it("folds runs asked for together into one, and keeps an unblock whole between runs", async () => {
    const { w, sync } = world([block(1)], [block(1)]);
    await Promise.all([sync.run(), sync.run(), sync.run()]);
    expect(w.calls).toEqual(["engine_blocks_export"]);
    // A merge asked for during an unblock waits for it: the viewer is gone from both sides.
    await Promise.all([
      sync.exclusive(async () => {
        void sync.run();
        w.engine = [];
        await sync.forget("b-1");
      }),
      sync.run(),
    ]);
    expect([w.engine, w.book]).toEqual([[], []]);
  });

  it.each([
    ["no book owner", { owner: null }],
    ["no host here", { hosts: false }],
  ])("does nothing with %s", async (_, opts) => {
    const { w, sync } = world([block(1)], [], opts);
    await sync.run();
    expect([w.calls, w.saves]).toEqual([[], 0]);
  });

  it("an unblocked viewer leaves the book, so the next merge keeps it out", async () => {
    const { w, sync } = world([block(1)], [block(1), block(2)]);
    w.engine = [block(2)];
    await sync.forget("b-1");
    await sync.run();
    expect(w.book.map((b) => b.id)).toEqual(["b-2"]);
    expect(w.engine.map((b) => b.id)).toEqual(["b-2"]);
  });
});

describe("this device's grant on the account's computers", () => {
  const key = "ab".repeat(32);
  const doc = {
    own_hosts: {
      ["11".repeat(32)]: { computer_id: "c1", access_facts: { grants: { [key]: { enabled: true, perms: ["view", "input"], revision: 2, has_pair: true } } } },
      ["22".repeat(32)]: { computer_id: "c2", access_facts: { grants: { ["cd".repeat(32)]: { enabled: true, perms: ["view"] } } } },
      ["33".repeat(32)]: { computer_id: "c3" },
    },
  };
  it.each([
    ["the key found on one computer", { ok: true, client_key: key }, [["c1", { enabled: true, perms: ["view", "input"] }]]],
    ["no key yet", { ok: true, client_key: null }, []],
    ["an upper-case key counts as none", { ok: true, client_key: key.toUpperCase() }, []],
    ["a short key counts as none", { ok: true, client_key: key.slice(1) }, []],
    ["a failure counts as none", { ok: false, error: "damaged" }, []],
  ])("%s", (_, answer, want) => expect([...deviceAccessOf(doc, readViewerKey(answer))]).toEqual(want));
});

describe("asking for the viewer key while the computer list is built", () => {
  const key = "ab".repeat(32);
  const rows: [string, string | null, () => Promise<unknown>, { key: string | null } | null][] = [
    ["a key", "acct-1", async () => ({ ok: true, client_key: key }), { key }],
    ["none yet", "acct-1", async () => ({ ok: true, client_key: null }), { key: null }],
    ["unauthorized gives the list up", "acct-1", async () => ({ ok: false, error: "unauthorized" }), null],
    ["busy goes on without a key", "acct-1", async () => ({ ok: false, error: "busy" }), { key: null }],
    ["a rejected call goes on without a key", "acct-1", () => Promise.reject("temporary_identity_busy"), { key: null }],
    ["no book owner asks nothing", null, () => Promise.reject("asked"), { key: null }],
  ];
  it.each(rows)("%s", async (_, owner, answer, want) => {
    const asked: unknown[] = [];
    const got = await askViewerKey((cmd, args) => (asked.push([cmd, args]), answer()), owner);
    expect(got).toEqual(want);
    expect(asked).toEqual(owner ? [["book_viewer_key", { owner }]] : []);
  });
});
