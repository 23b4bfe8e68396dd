// The request card's rules without a page: reading payloads, the request window's revision order,
// permissions, the time left, the answer and the main window's list.
import { describe, expect, it } from "vitest";
import {
  ageText,
  answerArgs,
  canAccept,
  clock,
  errorKind,
  groupedAddress,
  historyEntries,
  hostSecurityEntry,
  missedEntry,
  initialPerms,
  ownAccount,
  initialRemember,
  permSwitches,
  readRequest,
  readWindowPayload,
  replacesPayload,
  risky,
  spacedSas,
  switchPerm,
  timeLeft,
  type Answer,
  type IncomingRequest,
} from "../src/incoming/request";
import { afterAnswer, onEngineListRefresh, refreshEngineList } from "../src/incoming/lists";
import { applyEvent, emptyList, presentNow, queuedBehind, type ListState } from "../src/incoming/list";

const FULL = {
  req: "r1",
  viewer_name: "Anna",
  account_age_days: 400,
  first_contact: false,
  sas: "482913",
  requested_perms: ["view", "input"],
  linked_perms: [],
  is_agent: false,
  temporary: false,
  viewer_address: "771004239",
  viewer_device: "Laptop",
  in_address_book: true,
  complaints: false,
  timeout_s: 60,
  deadline_at: null,
  awaiting_show: false,
  received_at: 1000,
  queue_size: 1,
  window_revision: "3",
};
const req = (over: Record<string, unknown> = {}): IncomingRequest => readRequest({ ...FULL, ...over })!;

describe("reading a request", () => {
  it("reads every key it knows and ignores the rest", () => {
    const r = readRequest({ ...FULL, extra: { deep: [1] }, "": null });
    expect(r).toEqual(FULL);
  });

  it("shows what it can of a request missing any one optional key", () => {
    for (const key of Object.keys(FULL).filter((k) => k !== "req")) {
      const partial: Record<string, unknown> = { ...FULL };
      delete partial[key];
      const r = readRequest(partial);
      expect(r, key).not.toBeNull();
      expect(r!.req).toBe("r1");
      // Every derived value still computes.
      expect(() => [initialPerms(r!), permSwitches(r!), timeLeft(r!, 0, 0), risky(r!), ageText(r!.account_age_days)]).not.toThrow();
    }
  });

  it.each([
    ["not an object", "r1"],
    ["null", null],
    ["an array", [FULL]],
    ["no req", { ...FULL, req: undefined }],
    ["req a number", { ...FULL, req: 7 }],
    ["empty req", { ...FULL, req: "" }],
  ])("drops a request that is %s", (_, v) => {
    expect(readRequest(v)).toBeNull();
  });

  it("treats keys of the wrong type as absent", () => {
    const r = readRequest({
      req: "r2",
      viewer_name: 5,
      account_age_days: "400",
      first_contact: "yes",
      sas: ["4"],
      requested_perms: "input",
      linked_perms: [["clipboard", 3, "files"], "x", []],
      timeout_s: Number.NaN,
      deadline_at: {},
      queue_size: "2",
      window_revision: 4,
    })!;
    expect(r).toMatchObject({
      viewer_name: null,
      account_age_days: null,
      first_contact: false,
      sas: "",
      requested_perms: [],
      linked_perms: [["clipboard", "files"]],
      timeout_s: 60,
      deadline_at: null,
      queue_size: null,
      window_revision: null,
    });
  });
});

describe("request window payloads", () => {
  const payload = (rev: unknown, over: Record<string, unknown> = {}) => ({ request: FULL, window_revision: rev, ...over });

  it.each([
    ["1", true, true],
    ["10", true, true],
    ["09", true, false],
    ["0", true, false],
    ["-1", true, false],
    [undefined, true, false],
    [undefined, false, true],
    ["09", false, true],
  ])("revision %s inside the shell %s is taken: %s", (rev, shell, taken) => {
    expect(readWindowPayload(payload(rev), shell) !== null).toBe(taken);
  });

  it("orders revisions as integers of any size", () => {
    const p = (rev: string) => readWindowPayload(payload(rev), true)!;
    expect(replacesPayload(null, p("9"))).toBe(true);
    expect(replacesPayload(p("9"), p("10"))).toBe(true);
    expect(replacesPayload(p("10"), p("9"))).toBe(false);
    expect(replacesPayload(p("10"), p("10"))).toBe(false);
    expect(replacesPayload(p("99999999999999999998"), p("99999999999999999999"))).toBe(true);
    // Outside the shell an unreadable revision never replaces a payload.
    expect(replacesPayload(p("3"), readWindowPayload(payload("x"), false)!)).toBe(false);
  });

  it("puts the payload's deadline into the request and counts the queue", () => {
    const p = readWindowPayload(payload("2", { deadline_at: 5000, received_at: 100 }), true)!;
    expect(p.request.deadline_at).toBe(5000);
    expect(p.received_at).toBe(100);
    expect(p.queued).toBe(0);
    expect(readWindowPayload(payload("2", { queued: 2 }), true)!.queued).toBe(2);
    expect(readWindowPayload({ request: { ...FULL, queue_size: 3 }, window_revision: "2" }, true)!.queued).toBe(2);
    expect(readWindowPayload({ request: { ...FULL, queue_size: 0 }, window_revision: "2" }, true)!.queued).toBe(0);
    expect(readWindowPayload({ window_revision: "2" }, true)).toBeNull();
  });
});

describe("permissions", () => {
  it.each([
    // requested, linked, initial selection, switches
    [["view"], [], ["view"], ["view", "input", "clipboard", "files"]],
    [["input", "input"], [], ["view", "input"], ["view", "input", "clipboard", "files"]],
    [["view", "input", "clipboard"], [["clipboard", "files"]], ["view", "input", "clipboard", "files"], ["view", "input", "exchange"]],
    [["view"], [["clipboard", "files"]], ["view"], ["view", "input", "exchange"]],
    [["files"], [["input", "files"]], ["view", "files", "input"], ["view", "input", "clipboard", "files"]],
  ])("requested %j linked %j", (requested, linked, selection, switches) => {
    const r = req({ requested_perms: requested, linked_perms: linked });
    expect(initialPerms(r)).toEqual(selection);
    expect(permSwitches(r).map((s) => s.label.replace(/^incoming\.perm\./, ""))).toEqual(switches);
  });

  it("switches linked words on and off together and keeps view", () => {
    const r = req({ requested_perms: ["view", "input", "clipboard"], linked_perms: [["clipboard", "files"]] });
    const all = initialPerms(r);
    expect(switchPerm(r, all, "clipboard", false)).toEqual(["view", "input"]);
    expect(switchPerm(r, ["view"], "clipboard", true)).toEqual(["view", "clipboard", "files"]);
    expect(switchPerm(r, all, "view", false)).toEqual(all);
    expect(switchPerm(r, all, "input", false)).toEqual(["view", "clipboard", "files"]);
  });

  it.each([
    [{}, true],
    [{ temporary: true }, false],
    [{ first_contact: true }, false],
    [{ in_address_book: false }, false],
  ])("remember starts on for %j: %s", (over, on) => {
    expect(initialRemember(req(over))).toBe(on);
  });

  it.each([
    [{}, false],
    [{ temporary: true }, true],
    [{ first_contact: true }, true],
    [{ complaints: true }, true],
    [{ viewer_name: null }, true],
  ])("risky %j: %s", (over, r) => {
    expect(risky(req(over))).toBe(r);
  });
});

describe("what the card shows", () => {
  it.each([
    ["771004239", "771 004 239"],
    ["7710042391", "771 004 239 1"],
    ["77", "77"],
    [null, ""],
  ])("address %s reads %s", (a, shown) => {
    expect(groupedAddress(a)).toBe(shown);
  });

  // The engine writes the code with its space; one space shows, wherever it came from.
  it.each([
    ["135 183", "135 183"],
    ["135183", "135 183"],
    [" 135  183 ", "135 183"],
    ["135", "135"],
    ["", ""],
  ])("confirmation code %j reads %j", (sas, shown) => {
    expect(spacedSas(sas)).toBe(shown);
  });

  it.each([
    [null, null],
    [0, ["incoming.newAccount", 0, true]],
    [6, ["incoming.newAccount", 6, true]],
    [7, ["incoming.newAccount", 7, false]],
    [30, ["incoming.newAccount", 30, false]],
    [31, ["incoming.ageMonths", 1, false]],
    [364, ["incoming.ageMonths", 12, false]],
    [365, ["incoming.ageYears", 1, false]],
    [1000, ["incoming.ageYears", 2, false]],
  ])("account age %s days", (days, want) => {
    const a = ageText(days as number | null);
    expect(a && [a.key, Object.values(a.args)[0], a.warning]).toEqual(want);
  });

  // Only a ticket naming the account signed in here makes the viewer one of its own devices: not a
  // remote helper who gives that address, not another account, not a viewer without a ticket.
  it.each([
    [{ viewer_name: "ann@example.org" }, "ann@example.org", true],
    [{ viewer_name: "ann@example.org", is_agent: true }, "ann@example.org", true],
    [{ viewer_name: "ann@example.org", temporary: true }, "ann@example.org", false],
    [{ viewer_name: "bob@example.org" }, "ann@example.org", false],
    [{ viewer_name: "ann@example.org" }, "ann@example.org.evil", false],
    [{ viewer_name: null }, "ann@example.org", false],
    [{ viewer_name: "" }, "", false],
    [{ viewer_name: "ann@example.org" }, null, false],
  ])("request %j with %j signed in here: own account %s", (over, account, want) => {
    expect(ownAccount(req(over), account)).toBe(want);
  });
});

describe("time left", () => {
  it.each([
    // request keys, arrival, now, time left, clock, may accept
    [{}, 1000, 1000, 60_000, "1:00", true],
    [{}, 1000, 1001, 59_999, "1:00", true],
    [{}, 1000, 2000, 59_000, "0:59", true],
    [{}, 1000, 60_000, 1000, "0:01", true],
    [{}, 1000, 60_999, 1, "0:01", true],
    [{}, 1000, 61_000, 0, "0:00", false],
    [{}, 1000, 90_000, 0, "0:00", false],
    [{ timeout_s: 125 }, 0, 0, 125_000, "2:05", true],
    [{ deadline_at: 5000 }, 1000, 4500, 500, "0:01", true],
    [{ deadline_at: 5000 }, 1000, 5000, 0, "0:00", false],
    // Held until the person saw it: the whole time, and no count-down.
    [{ awaiting_show: true }, 1000, 500_000, 60_000, "1:00", true],
    [{ awaiting_show: true, deadline_at: 3000 }, 1000, 500_000, 0, "0:00", false],
  ])("%j arrived %d, at %d", (over, at, now, left, shown, accept) => {
    const r = req(over);
    expect(timeLeft(r, at, now)).toBe(left);
    expect(clock(timeLeft(r, at, now))).toBe(shown);
    expect(canAccept(r, at, now)).toBe(accept);
  });
});

describe("answers", () => {
  it.each([
    ["accept with remember", {}, { accept: true, perms: ["view"], remember: true }, { req: "r1", accept: true, perms: ["view"], remember: true }],
    ["accept without the switch", {}, { accept: true, perms: ["view", "input"] }, { req: "r1", accept: true, perms: ["view", "input"] }],
    ["accept a temporary request", { temporary: true }, { accept: true, perms: ["view"], remember: true }, { req: "r1", accept: true, perms: ["view"] }],
    ["decline", {}, { accept: false, perms: ["view"], remember: true }, { req: "r1", accept: false, perms: [] }],
    [
      "block with a claim",
      {},
      { accept: false, perms: [], block: { report: false, claimed: "bank" } },
      { req: "r1", accept: false, perms: [], block: { report: false, claimed: "bank" } },
    ],
    ["block ignored on accept", {}, { accept: true, perms: ["view"], block: { report: true, claimed: null } }, { req: "r1", accept: true, perms: ["view"] }],
  ] as const)("%s", (_, over, answer, args) => {
    expect(answerArgs(req(over), answer as never)).toEqual(args);
  });

  it.each([
    ["host-answer-unsupported", "unsupported"],
    ["engine: host-answer-unsupported (v1)", "unsupported"],
    ["timeout", "failed"],
    [new Error("host-answer-unsupported"), "unsupported"],
    [{ code: 1 }, "failed"],
  ])("error %j is %s", (e, kind) => {
    expect(errorKind(e)).toBe(kind);
  });

  it.each([
    ["accept", {}, { accept: true, perms: [] }, ["session_accepted"]],
    ["decline", {}, { accept: false, perms: [] }, ["request_declined"]],
    ["block", {}, { accept: false, perms: [], block: { report: false, claimed: null } }, ["viewer_blocked"]],
    ["block and report", {}, { accept: false, perms: [], block: { report: true, claimed: "police" } }, ["viewer_blocked", "report_sent"]],
    ["temporary report", { temporary: true }, { accept: false, perms: [], block: { report: true, claimed: null } }, ["request_declined", "report_sent"]],
  ] as const)("history after %s", (_, over, answer, kinds) => {
    const entries = historyEntries(req(over), answer as never);
    expect(entries.map((e) => e.kind)).toEqual(kinds);
    for (const e of entries) expect(e.subject).toBe("Anna");
    // Every row of an answer names the address the request came from.
    for (const e of entries) expect(e.address).toBe(req(over).viewer_address);
  });

  it("names an unverified viewer by its device in the history, as the name it gives itself", () => {
    expect(historyEntries(req({ viewer_name: null }), { accept: false, perms: [] })[0]).toEqual({
      kind: "request_declined",
      subject: "Laptop",
      self_named: true,
      address: "771004239",
      first_contact: false,
    });
  });

  it("keeps the network address the request came from on every row of its answer", () => {
    const from = readRequest({ req: "q9", viewer_name: "Anna", viewer_address: "771004239", viewer_from: "192.0.2.7:50321" })!;
    expect(from.viewer_from).toBe("192.0.2.7:50321");
    for (const answer of [
      { accept: true, perms: ["view"] },
      { accept: false, perms: [] },
      { accept: false, perms: [], block: { report: true, claimed: null } },
    ] as const)
      for (const e of historyEntries(from, answer as never)) expect(e.from, `${e.kind}`).toBe("192.0.2.7:50321");
    expect(missedEntry(from).from).toBe("192.0.2.7:50321");
    // Anything but a network address is none.
    expect(readRequest({ req: "q9", viewer_from: "10.9.8.7 <b>" })!.viewer_from).toBeUndefined();
    expect(historyEntries(readRequest({ req: "q9" })!, { accept: false, perms: [] })[0]).not.toHaveProperty("from");
  });
});

describe("the main window's list", () => {
  const run = (events: unknown[], now = 50): { state: ListState; toasts: number; raised: number } => {
    let state = emptyList();
    let toasts = 0;
    let raised = 0;
    for (const e of events) {
      const r = applyEvent(state, e, now);
      state = r.state;
      if (r.effects.timedOut) toasts++;
      if (r.effects.raise) raised++;
    }
    return { state, toasts, raised };
  };
  const incoming = (over: Record<string, unknown> = {}, window = false) => ({ type: "incoming", window, request: { ...FULL, ...over } });

  it("ignores requests the request window shows, but still toasts their timeout", () => {
    const r = run([incoming({}, true), { type: "gone", req: "r1", reason: "timeout" }]);
    expect(r.state.entries).toEqual([]);
    expect(r.toasts).toBe(1);
    expect(r.raised).toBe(0);
  });

  it("keeps the earlier revision when an update has none", () => {
    const r = run([incoming(), { type: "update", request: { ...FULL, window_revision: undefined, viewer_name: "Ann" } }]);
    expect(r.state.entries[0]!.request).toMatchObject({ viewer_name: "Ann", window_revision: "3" });
    expect(r.raised).toBe(1);
  });

  it("replaces an entry for the same req and keeps arrival order", () => {
    const r = run([incoming(), incoming({ req: "r2", received_at: null }), incoming({ viewer_name: "B" })], 77);
    expect(r.state.entries.map((e) => [e.request.req, e.at, e.request.viewer_name])).toEqual([
      ["r1", 1000, "B"],
      ["r2", 77, "Anna"],
    ]);
    expect(queuedBehind(r.state)).toBe(1);
  });

  it("survives payloads that do not parse", () => {
    const r = run([null, 4, "x", [], { type: "incoming" }, { type: "gone" }, { type: "update", request: 5 }, { type: "else", request: FULL }]);
    expect(r.state.entries).toEqual([]);
  });

  it("forgets a gone request", () => {
    const r = run([incoming(), { type: "gone", req: "r1", reason: "cancelled" }]);
    expect(r.state.entries).toEqual([]);
    expect(r.state.known.has("r1")).toBe(false);
    expect(r.toasts).toBe(0);
  });

  it.each([
    ["held and on screen", {}, {}, true],
    ["not held", { awaiting_show: false }, {}, false],
    ["no revision", { window_revision: null }, {}, false],
    ["document hidden", {}, { visible: false }, false],
    ["still animating", {}, { animating: true }, false],
    ["not opened", {}, { opened: false }, false],
    ["other req shown", {}, { shownReq: "r9" }, false],
  ])("reports on screen when %s", (_, over, check, reported) => {
    const { state } = run([incoming({ awaiting_show: true, ...over })]);
    const c = { opened: true, shownReq: "r1", visible: true, animating: false, hasSize: true, ...check };
    expect(presentNow(state, c) !== null).toBe(reported);
  });
});

describe("after an answer", () => {
  const plain = { temporary: false };
  const help = { temporary: true };
  it.each([
    ["an accept", plain, { accept: true, perms: ["view"] }, [], null],
    ["an accept that lets the viewer come back", plain, { accept: true, perms: ["view"], remember: true }, ["returning"], null],
    ["a helper's accept never makes a returning viewer", help, { accept: true, perms: ["view"], remember: true }, [], null],
    ["a decline", plain, { accept: false, perms: [] }, [], "incoming.declined"],
    ["a block", plain, { accept: false, perms: [], block: { report: false, claimed: null } }, ["blocked"], "block.done"],
    ["a block with a report", plain, { accept: false, perms: [], block: { report: true, claimed: "bank" } }, ["blocked"], "block.doneReport"],
    ["a helper declined with a report", help, { accept: false, perms: [], block: { report: true, claimed: "police" } }, [], "security.report_sent"],
    ["a helper declined without a report saves no block", help, { accept: false, perms: [], block: { report: false, claimed: null } }, [], "incoming.declined"],
  ] as const)("%s", (_, r, a, refresh, toast) => {
    expect(afterAnswer(r, { ...a, perms: [...a.perms] } as Answer)).toEqual({ refresh, toast });
  });

  it("hands a refresh only to the list's own subscribers", () => {
    const seen: string[] = [];
    const offR = onEngineListRefresh("returning", () => seen.push("returning"));
    const offB = onEngineListRefresh("blocked", () => seen.push("blocked"));
    refreshEngineList("blocked");
    offB();
    refreshEngineList("blocked");
    refreshEngineList("returning");
    offR();
    expect(seen).toEqual(["blocked", "returning"]);
  });
});

describe("what the host tells the security history", () => {
  it("keeps the known kinds with the viewer's name and numeric address; anything else is no entry", () => {
    expect(hostSecurityEntry({ kind: "password_session", subject: "Anna", address: "771004239" })).toEqual({
      kind: "password_session", subject: "Anna", address: "771004239",
    });
    expect(hostSecurityEntry({ kind: "password_refused", subject: null, address: null })).toEqual({ kind: "password_refused", subject: "", address: null });
    expect(hostSecurityEntry({ kind: "blocked_retry", address: "12 34" })).toEqual({ kind: "blocked_retry", subject: "", address: null });
    // Where the viewer came from, when the host said and it reads as a network address.
    expect(hostSecurityEntry({ kind: "password_refused", subject: "laptop", address: "42", from: "192.0.2.7:50321" })).toEqual({
      kind: "password_refused", subject: "laptop", address: "42", from: "192.0.2.7:50321",
    });
    expect(hostSecurityEntry({ kind: "password_refused", from: "<b>x</b>" })).toEqual({ kind: "password_refused", subject: "", address: null });
    // The key it presented, and an address nothing proved, kept apart from a proven one; either not
    // of its form is none.
    expect(hostSecurityEntry({ kind: "blocked_retry", subject: "office-printer", from_unverified: "127.0.0.99:58102", key: "0a1b-2c3d-4e5f" })).toEqual({
      kind: "blocked_retry", subject: "office-printer", address: null, from_unverified: "127.0.0.99:58102", key: "0a1b-2c3d-4e5f",
    });
    expect(hostSecurityEntry({ kind: "blocked_retry", from_unverified: "x y", key: "0A1B-2C3D-4E5F" })).toEqual({ kind: "blocked_retry", subject: "", address: null });
    expect(hostSecurityEntry({ kind: "password_locked", subject: "laptop", address: "42" })).toEqual({ kind: "password_locked", subject: "laptop", address: "42" });
    for (const bad of [null, "x", { kind: "requests_on" }, { kind: 7 }]) expect(hostSecurityEntry(bad)).toBe(null);
    expect(missedEntry({ ...readRequest({ req: "q1", viewer_device: "Laptop", viewer_address: "771004239", first_contact: true })! })).toEqual({
      kind: "request_missed", subject: "Laptop", self_named: true, address: "771004239", first_contact: true,
    });
  });
});
