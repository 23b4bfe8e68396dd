import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { oneTimePassword, parseTyped } from "../src/viewer/address";
import { memoryBook, type BookComputer } from "../src/viewer/book";
import { Connection, helpReason, mapReason, REQUEST_WITHDRAWN_MS, type ConnState } from "../src/viewer/connection";
import {
  ConnectionProvider,
  failureText,
  nodeOf,
  relayPreference,
  type ConnectionLike,
  type OpenTab,
  type ProviderDeps,
} from "../src/viewer/provider";
import type { ToastText } from "../src/shell/toasts";
import { connectedToastKey } from "../src/viewer/sessions";
import { submitOf, suggestions } from "../src/viewer/suggest";
import { helpCodeOf, pastedText, typedDigits } from "../src/viewer/helpcode";

describe("typed addresses and help codes", () => {
  const seps = [" ", "\t", "\u00a0", "\u2000", "\u2009", "\u200a", "\u200b", "\u202f", "-", "\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015", "."];
  it.each(seps.map((s) => [JSON.stringify(s), s]))("%s separates the digits", (_n, s) => {
    expect(parseTyped(`123${s}456${s}789`)).toEqual({ kind: "address", address: "123456789" });
    expect(parseTyped(`012${s}345${s}678`)).toEqual({ kind: "help", code: "012345678" });
  });
  it.each([
    ["123456789", { kind: "address", address: "123456789" }],
    [" 123 456 789 ", { kind: "address", address: "123456789" }],
    ["12345678", null],
    ["1234567890", null],
    ["123_456_789", null],
    ["123,456,789", null],
    ["12345678a", null],
    ["", null],
    ["１２３４５６７８９", null],
  ] as const)("%j reads as %j", (text, want) => expect(parseTyped(text)).toEqual(want));
});

describe("one-time passwords", () => {
  it.each([
    ["abcdEFGH", "abcdefgh"],
    ["abcd efgh", "abcdefgh"],
    ["ABCD-efgh", "abcdefgh"],
    ["abcd  efgh", null],
    ["abcd_efgh", null],
    ["abc defgh", null],
    ["abcdefg", null],
    ["abcdefghi", null],
    ["abcdéfgh", null],
    ["abcd1fgh", null],
  ] as const)("%j is %j", (typed, want) => expect(oneTimePassword(typed)).toBe(want));
});

describe("reasons", () => {
  it.each([
    ["not_found", { reason: "not_found" }],
    ["signed_out", { reason: "rejected" }],
    ["device-pending", { reason: "device_pending" }],
    ["account-blocked", { reason: "account_blocked" }],
    ["busy:Anna's laptop", { reason: "busy", busy_with: "Anna's laptop" }],
    ["busy:", { reason: "busy", busy_with: "" }],
    ["something odd", { reason: "service" }],
    [{ weird: 1 }, { reason: "service" }],
  ] as const)("a rejected %j is %j", (e, want) => expect(mapReason(e)).toEqual(want));

  // A help-code join names the service unreachable only when it gave no answer ("network"); the
  // service's refusals, the checks of its answers and this computer's own failures say what they are.
  it.each([
    ["network", { reason: "service" }],
    ["expired", { reason: "assistance_code_invalid" }],
    ["invalid-code", { reason: "assistance_code_invalid" }],
    ["not-found", { reason: "assistance_code_invalid" }],
    ["conflict", { reason: "assistance_code_invalid" }],
    ["unauthorized", { reason: "signed_out" }],
    ["rate-limited", { reason: "rate_limited" }],
    ["unsupported", { reason: "service_unsupported" }],
    ["device-pending", { reason: "device_pending" }],
    ["account-blocked", { reason: "account_blocked" }],
    ["signed_out", { reason: "rejected" }],
    ["not_found", { reason: "not_found" }],
    ["busy:Anna's laptop", { reason: "busy", busy_with: "Anna's laptop" }],
    ["damaged", { reason: "assistance_failed" }],
    ["native-proof", { reason: "assistance_failed" }],
    ["busy", { reason: "assistance_failed" }],
    ["forbidden", { reason: "assistance_failed" }],
    ["invalid-proof", { reason: "assistance_failed" }],
    ["Network", { reason: "assistance_failed" }],
    ["", { reason: "assistance_failed" }],
    [new Error("network"), { reason: "service" }],
    [{ weird: 1 }, { reason: "assistance_failed" }],
  ] as const)("a rejected help join %j is %j", (e, want) => expect(helpReason(e)).toEqual(want));

  const t = (k: string, a?: Record<string, unknown>) => (a ? `${k} ${JSON.stringify(a)}` : k);
  it.each([
    // No time is ever said that did not pass: only the wait the connection measured.
    [{}, 'viewer.failed.unreachable {"address":"123 456 789"}'],
    [{ reason: "timeout", timeout_s: 25 }, "viewer.failed.noAnswer"],
    [{ reason: "timeout", waited_s: 61 }, 'steps.failed.timeout {"seconds":61}'],
    [{ reason: "unreachable" }, 'viewer.failed.unreachable {"address":"123 456 789"}'],
    [{ reason: "rendezvous" }, 'viewer.failed.rendezvous {"address":"123 456 789"}'],
    [{ reason: "agent_disabled" }, "steps.failed.rejected"],
    [{ reason: "offline" }, 'steps.failed.offline {"address":"123 456 789"}'],
    [{ reason: "busy" }, "steps.failed.busy"],
    [{ reason: "busy", busy_with: "Mac" }, 'steps.failed.busyBy {"device":"Mac"}'],
    [{ reason: "device_pending" }, "mine.locked.body"],
    [{ reason: "host_key_changed" }, "steps.failed.keyChanged"],
    [{ reason: "closed" }, 'steps.failed.closed {"address":"123 456 789"}'],
    [{ reason: "service" }, "steps.failed.service"],
    [{ reason: "signed_out" }, "auth.error.unauthorized"],
    [{ reason: "rate_limited" }, "book.error.rate-limited"],
    [{ reason: "service_unsupported" }, "auth.error.unavailable"],
    [{ reason: "assistance_failed" }, "common.error"],
  ] as const)("failure %j reads %s", (d, want) => expect(failureText(d, "123456789", t)).toBe(want));

  it("maps the steps to the four nodes", () => {
    const nodes = ["resolving", "punching", "relay", "securing", "awaiting_host", "auth", "connected", "degraded", "reconnecting"].map(nodeOf);
    expect(nodes).toEqual([0, 1, 1, 2, 3, 3, 3, 3, 3]);
  });
});

// A back end that records its calls and lets the test push onState messages on the last channel.
function backEnd(answers: Record<string, () => Promise<unknown>> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const channels = new Map<string, (m: unknown) => void>();
  let n = 0;
  let ids = 0;
  let clock = 0;
  const deps = {
    invoke: (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return answers[cmd]?.() ?? new Promise(() => {});
    },
    channel: (h: (m: unknown) => void) => {
      const id = `__CHANNEL__:${++n}`;
      channels.set(id, h);
      return id;
    },
    viewer: async () => true,
    uuid: () => `attempt-${++ids}`,
    now: () => (clock += 5),
    log: vi.fn(),
  };
  // Pushes a message on the channel of the n-th call of `cmd` (the last by default).
  const push = (msg: unknown, cmd = "engine_connect", index = -1) => {
    const list = calls.filter(([c]) => c === cmd);
    const call = list.at(index)!;
    channels.get(call[1].onState as string)!(msg);
  };
  return { calls, deps, push };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function track(c: Connection) {
  const seen: ConnState[] = [];
  c.subscribe((s) => seen.push(s));
  return seen;
}

describe("the connection object", () => {
  const office: BookComputer = { id: "c1", name: "Office", address: "482913507" };

  it("passes an address attempt's messages in order and finishes on connected", async () => {
    const b = backEnd();
    const c = new Connection({ ...b.deps, book: memoryBook([office]) }, "482913507", { path_pref: "relay" });
    const seen = track(c);
    await settle();
    expect(b.calls[0]![0]).toBe("engine_connect");
    expect(b.calls[0]![1]).toMatchObject({ address: "482913507", attemptId: "attempt-1", relay: true, computer: "c1" });
    b.push({ state: "punching", path: null, detail: { deadline_ms: 1200 } });
    b.push({ state: "bogus" });
    b.push(null);
    b.push({ state: "connected", path: "direct", detail: { session_id: "v1" } });
    b.push({ state: "degraded", path: "direct" });
    expect(seen.map((s) => s.state)).toEqual(["resolving", "punching", "connected"]);
    expect(seen.every((s) => s.attempt === 1)).toBe(true);
  });

  it("asks for the password first for a computer with a saved one, and drops a stale attempt's messages", async () => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    const book = memoryBook([office], { c1: "secret" });
    const c = new Connection({ ...b.deps, book }, "482913507", { path_pref: "auto", computerId: "c1" });
    const seen = track(c);
    await settle();
    expect(seen.map((s) => s.state)).toEqual(["resolving", "auth"]);
    expect(b.calls).toEqual([]);
    c.authenticate("Abcd-Efgh");
    await settle();
    expect(b.calls[0]![1]).toMatchObject({ password: "abcdefgh", attemptId: "attempt-1" });
    // With a password the search steps of the new attempt are not shown again.
    b.push({ state: "resolving", path: null });
    b.push({ state: "auth", path: null, detail: { auth: "wrong" } });
    expect(seen.map((s) => s.state)).toEqual(["resolving", "auth", "auth"]);
    expect(b.calls.at(-1)).toEqual(["engine_assistance_cancel", { attemptId: "attempt-1" }]);
    c.authenticate("permanent one");
    await settle();
    b.push({ state: "connected", path: "relay" }, "engine_connect", 0);  // the old attempt's channel
    expect(seen.at(-1)!.state).toBe("auth");
    b.push({ state: "connected", path: "relay" });
    expect(seen.at(-1)).toMatchObject({ state: "connected", attempt: 3 });
  });

  it("lets a request that waited for the person there be withdrawn before the password goes", async () => {
    vi.useFakeTimers();
    try {
      const b = backEnd({ engine_assistance_cancel: async () => null });
      const c = new Connection({ ...b.deps, book: memoryBook([]) }, "123456789", { path_pref: "auto" });
      track(c);
      await vi.advanceTimersByTimeAsync(0);
      b.push({ state: "awaiting_host", path: null, detail: { sas: "123 456" } });
      // The wait is told, so that the dialog can say what it waits for.
      expect(c.authenticate("permanent one")).toBe(REQUEST_WITHDRAWN_MS);
      await vi.advanceTimersByTimeAsync(REQUEST_WITHDRAWN_MS - 1);
      expect(b.calls.filter(([cmd]) => cmd === "engine_connect").length).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(b.calls.at(-1)![1]).toMatchObject({ password: "permanent one" });
      // Refused, typed again: no request waited this time, so no pause.
      b.push({ state: "auth", path: null, detail: { auth: "wrong" } });
      expect(c.authenticate("permanent two")).toBe(0);
      await vi.advanceTimersByTimeAsync(0);
      expect(b.calls.at(-1)![1]).toMatchObject({ password: "permanent two" });
    } finally {
      vi.useRealTimers();
    }
  });

  it("asks the person there with a new attempt without a password once the old one is cancelled", async () => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    const c = new Connection({ ...b.deps, book: memoryBook([office], { c1: "secret" }) }, "482913507", { path_pref: "auto", computerId: "c1" });
    const seen = track(c);
    await settle();
    c.authenticate("old permanent");
    await settle();
    b.push({ state: "auth", path: null, detail: { auth: "wrong" } });
    c.askPerson();
    await settle();
    expect(b.calls.at(-1)![0]).toBe("engine_connect");
    expect(b.calls.at(-1)![1]).not.toHaveProperty("password");
    b.push({ state: "awaiting_host", path: null, detail: { sas: "123 456" } });
    expect(seen.map((s) => s.state)).toEqual(["resolving", "auth", "auth", "resolving", "awaiting_host"]);
  });

  // Requests off there: before a password field is offered, a probe learns whether that computer has
  // a permanent password at all; its answer goes on saying that it takes no requests.
  it.each([
    ["none", "absent"],
    ["one", "required"],
  ] as const)("asks whether a computer that takes no requests has a password (it has %s)", async (_n, auth) => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    const c = new Connection({ ...b.deps, book: memoryBook([]) }, "123456789", { path_pref: "auto" });
    const seen = track(c);
    await settle();
    expect(b.calls[0]![1]).not.toHaveProperty("passwordProbe");
    b.push({ state: "punching", path: null });
    b.push({ state: "auth", path: null, detail: { auth: "required", password_only: true } });
    await settle();
    const connects = b.calls.filter(([cmd]) => cmd === "engine_connect");
    expect(connects.length).toBe(2);
    expect(connects[1]![1]).toMatchObject({ address: "123456789", passwordProbe: true });
    expect(connects[1]![1]).not.toHaveProperty("password");
    // The first attempt was cancelled before the probe went; the probe's search steps are not shown.
    expect(b.calls.findIndex(([cmd]) => cmd === "engine_assistance_cancel")).toBeLessThan(b.calls.indexOf(connects[1]!));
    b.push({ state: "resolving", path: null });
    b.push({ state: "punching", path: null });
    // The engine tells a probe's answer as for a password login: none there, or one asked for.
    b.push({ state: "auth", path: null, detail: { auth } });
    expect(seen.map((s) => s.state)).toEqual(["resolving", "punching", "auth"]);
    expect(seen.at(-1)!.detail).toEqual({ auth, password_only: true });
    expect(b.calls.at(-1)).toEqual(["engine_assistance_cancel", { attemptId: "attempt-2" }]);
    // A password typed then is a plain password attempt, and its refusal is not probed again.
    c.authenticate("typed");
    await settle();
    b.push({ state: "auth", path: null, detail: { auth: "wrong" } });
    await settle();
    expect(b.calls.filter(([cmd]) => cmd === "engine_connect").length).toBe(3);
    expect(seen.at(-1)!.detail).toEqual({ auth: "wrong" });
  });

  // Once that computer said it has no password, a refusal of requests there tells that it takes nobody:
  // no probe goes out (it would only ask again, and be noted there as a password tried).
  it("a request refused after that computer said it has no password is told as taking nobody, without a probe", async () => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    const book = memoryBook([office], { [office.id]: "saved" });
    const c = new Connection({ ...b.deps, book }, office.address, { path_pref: "auto", computerId: office.id });
    const seen = track(c);
    await settle();
    c.authenticate("saved");
    await settle();
    b.push({ state: "auth", path: null, detail: { auth: "absent" } });
    c.askPerson();
    await settle();
    b.push({ state: "auth", path: null, detail: { auth: "required", password_only: true } });
    await settle();
    const connects = b.calls.filter(([cmd]) => cmd === "engine_connect");
    expect(connects.map(([, a]) => [a.password, a.passwordProbe])).toEqual([["saved", undefined], [undefined, undefined]]);
    expect(seen.at(-1)).toMatchObject({ state: "auth", detail: { auth: "absent", password_only: true } });
  });

  it.each([
    ["a build without a viewer", { viewer: async () => false }, "123456789", {}, "unsupported"],
    ["an address that is not one", {}, "12345", {}, "not_found"],
    ["a computer id the book lacks", {}, "482913507", { computerId: "nope" }, "not_found"],
    ["a paired computer whose pairing is missing", {}, "731205948", {}, "not_found"],
  ] as const)("fails at once for %s", async (_n, extra, address, opts, reason) => {
    const b = backEnd();
    const book = memoryBook([office, { id: "c2", name: "Paired", address: "731205948", paired: true }]);
    const c = new Connection({ ...b.deps, ...extra, book }, address, { path_pref: "auto", ...opts });
    const seen = track(c);
    await settle();
    expect(seen).toMatchObject([{ state: "failed", attempt: 1, detail: { reason } }]);
    expect(b.calls.filter(([c]) => c === "engine_connect")).toEqual([]);
  });

  it("maps a rejected call to its reason", async () => {
    const b = backEnd({ engine_connect: () => Promise.reject("busy:Anna's phone") });
    const c = new Connection({ ...b.deps, book: memoryBook() }, "123456789", { path_pref: "auto" });
    const seen = track(c);
    await settle();
    expect(seen.at(-1)).toMatchObject({ state: "failed", detail: { reason: "busy", busy_with: "Anna's phone" } });
  });

  it("says how long a timed-out request really waited, and no time when it never waited", async () => {
    const waited = backEnd({ engine_assistance_cancel: async () => null });
    let clock = 1_000;
    const c = new Connection({ ...waited.deps, now: () => clock, book: memoryBook() }, "123456789", { path_pref: "auto" });
    const seen = track(c);
    await settle();
    waited.push({ state: "awaiting_host", path: null, detail: { sas: "1 2", timeout_s: 10 } });
    clock += 60_600;
    waited.push({ state: "failed", path: null, detail: { reason: "timeout" } });
    expect(seen.at(-1)!.detail).toEqual({ reason: "timeout", waited_s: 61 });

    const never = backEnd({ engine_assistance_cancel: async () => null });
    const d = new Connection({ ...never.deps, book: memoryBook() }, "123456789", { path_pref: "auto" });
    const heard = track(d);
    await settle();
    never.push({ state: "failed", path: null, detail: { reason: "timeout", timeout_s: 10 } });
    expect(heard.at(-1)!.detail).toEqual({ reason: "timeout" });
  });

  it("turns an auth after the session was connected into a rejection", async () => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    const c = new Connection({ ...b.deps, book: memoryBook() }, "123456789", { path_pref: "auto", keepAlive: true });
    const seen = track(c);
    await settle();
    b.push({ state: "connected", path: "direct" });
    b.push({ state: "auth", path: "direct", detail: { auth: "required" } });
    expect(seen.map((s) => [s.state, s.detail?.reason])).toEqual([["resolving", undefined], ["connected", undefined], ["failed", "rejected"]]);
  });

  it.each([
    ["expired", "assistance_code_invalid"],
    ["invalid-code", "assistance_code_invalid"],
    ["signed_out", "rejected"],
    ["network", "service"],
    ["not-found", "assistance_code_invalid"],
    ["damaged", "assistance_failed"],
  ])("connects a help code through the assistance call; rejected %s is %s", async (error, reason) => {
    const b = backEnd({ engine_assistance_connect: () => Promise.reject(error), engine_assistance_cancel: async () => null });
    const c = new Connection({ ...b.deps, book: memoryBook() }, "012345678", { path_pref: "relay" });
    const seen = track(c);
    await settle();
    expect(b.calls[0]).toEqual(["engine_assistance_connect", { code: "012345678", relay: true, onState: "__CHANNEL__:1", attemptId: "attempt-1" }]);
    expect(seen.map((s) => [s.state, s.detail?.reason])).toEqual([["resolving", undefined], ["failed", reason]]);
    expect(b.calls.at(-1)).toEqual(["engine_assistance_cancel", { attemptId: "attempt-1" }]);
  });

  it("fails a help code that asks for a password as refused there, not as the service", async () => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    const c = new Connection({ ...b.deps, book: memoryBook() }, "012345678", { path_pref: "auto" });
    const seen = track(c);
    await settle();
    b.push({ state: "auth", path: null, detail: { auth: "required" } }, "engine_assistance_connect");
    expect(seen.at(-1)).toMatchObject({ state: "failed", attempt: 1, detail: { reason: "rejected" } });
  });

  it("ends silently when the signed-in account changes, cancelling the back end's attempt", async () => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    const book = memoryBook();
    const c = new Connection({ ...b.deps, book }, "123456789", { path_pref: "auto" });
    const seen = track(c);
    await settle();
    book.setGeneration(2);
    b.push({ state: "connected", path: "direct" });
    expect(seen.map((s) => s.state)).toEqual(["resolving"]);
    expect(b.calls.at(-1)).toEqual(["engine_assistance_cancel", { attemptId: "attempt-1" }]);
  });
});

describe("an attempt followed by a page loaded again", () => {
  const office: BookComputer = { id: "c1", name: "Office", address: "482913507" };

  it("follows the view from the state it reached, counts the wait from when it began, and cancels that attempt", async () => {
    const b = backEnd({ engine_assistance_cancel: async () => null });
    let clock = 100_000;
    const c = new Connection({ ...b.deps, now: () => clock, book: memoryBook([office]) }, "482913507", {
      path_pref: "auto",
      held: { view: "v-9", attempt: "a-old" },
    });
    const seen = track(c);
    await settle();
    // No new attempt: the view's messages from the one it had reached.
    expect(b.calls).toEqual([["engine_follow", { id: "v-9", onState: expect.stringMatching(/^__CHANNEL__:/) }]]);
    b.push({ state: "awaiting_host", path: null, detail: { sas: "482913", timeout_s: 30 }, age_ms: 12_000 }, "engine_follow");
    expect(seen).toMatchObject([{ state: "awaiting_host", age_ms: 12_000, detail: { sas: "482913" } }]);
    clock += 18_000;
    b.push({ state: "failed", path: null, detail: { reason: "timeout", timeout_s: 30 } }, "engine_follow");
    // It waited 12 s before this page and 18 s since.
    expect(seen.at(-1)).toMatchObject({ state: "failed", detail: { reason: "timeout", waited_s: 30 } });
    expect(b.calls.at(-1)).toEqual(["engine_assistance_cancel", { attemptId: "a-old" }]);

    const d = backEnd({ engine_assistance_cancel: async () => null });
    const cancelled = new Connection({ ...d.deps, book: memoryBook([office]) }, "482913507", { path_pref: "auto", held: { view: "v-9", attempt: "a-old" } });
    track(cancelled);
    await settle();
    cancelled.cancel();
    expect(d.calls.at(-1)).toEqual(["engine_assistance_cancel", { attemptId: "a-old" }]);
  });

  it("turns to a password as a new attempt of its own, and tells a view that went as gone", async () => {
    vi.useFakeTimers();
    try {
      const b = backEnd({ engine_assistance_cancel: async () => null });
      const c = new Connection({ ...b.deps, book: memoryBook([office]) }, "482913507", { path_pref: "auto", held: { view: "v-9", attempt: "a-old" } });
      const seen = track(c);
      await vi.advanceTimersByTimeAsync(0);
      b.push({ state: "awaiting_host", path: null, detail: { sas: "1" } }, "engine_follow");
      // The request waited there: the password waits for it to be withdrawn.
      expect(c.authenticate("permanent one")).toBe(REQUEST_WITHDRAWN_MS);
      expect(b.calls.at(-1)).toEqual(["engine_assistance_cancel", { attemptId: "a-old" }]);
      await vi.advanceTimersByTimeAsync(REQUEST_WITHDRAWN_MS);
      expect(b.calls.at(-1)![0]).toBe("engine_connect");
      expect(b.calls.at(-1)![1]).toMatchObject({ address: "482913507", computer: "c1", password: "permanent one" });
      b.push({ state: "connected", path: "direct", detail: { session_id: "v-10" } });
      expect(seen.at(-1)).toMatchObject({ state: "connected", attempt: 2 });

      const gone = backEnd({ engine_follow: () => Promise.reject("no such session") });
      const g = new Connection({ ...gone.deps, book: memoryBook() }, "482913507", { path_pref: "auto", held: { view: "v-1", attempt: "a-1" } });
      const heard = track(g);
      await vi.advanceTimersByTimeAsync(0);
      expect(heard).toMatchObject([{ state: "failed", detail: { reason: "gone" } }]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the relay preference", () => {
  it.each([
    [null, false],
    ["not json", false],
    ['{"c1":true}', false],
    ['["c1", 3]', true],
  ])("reads %j: c1 there is %s", (stored, has) => {
    const store: Record<string, string> = stored === null ? {} : { "quilmar.relay": stored };
    const pref = relayPreference({ getItem: (k) => store[k] ?? null, setItem: (k, v) => void (store[k] = v) });
    expect(pref.has("c1")).toBe(has);
    pref.add("c2");
    expect(pref.has("c2")).toBe(true);
  });
});

// A provider over a scripted connection: the test drives its messages.
function providerRig(computers: BookComputer[] = [], passwords: Record<string, string> = {}) {
  let clock = 0;
  const toasts: ToastText[] = [];
  const opened: [OpenTab, boolean][] = [];
  const conns: { address: string; opts: unknown; push(s: Partial<ConnState>): void; auth: string[]; wait?: number; asked: number; cancelled: boolean }[] = [];
  const store: Record<string, string> = {};
  const book = memoryBook(computers, passwords);
  const deps: ProviderDeps = {
    connect(address, opts) {
      let listener: (s: ConnState) => void = () => {};
      const rec = {
        address,
        opts,
        auth: [] as string[],
        wait: undefined as number | undefined,
        asked: 0,
        cancelled: false,
        push: (s: Partial<ConnState>) => listener({ path: null, attempt: 1, t_mono_ms: 0, ...s } as ConnState),
      };
      conns.push(rec);
      const c: ConnectionLike = {
        subscribe: (l) => ((listener = l), () => {}),
        authenticate: (p) => (rec.auth.push(p), rec.wait),
        askPerson: () => void rec.asked++,
        cancel: () => void (rec.cancelled = true),
      };
      return c;
    },
    book,
    t: (k, a) => (a ? `${k} ${JSON.stringify(a)}` : k),
    toast: (t) => void toasts.push(t),
    thisAddress: () => "999888777",
    thisComputerId: () => "own",
    findTab: () => null,
    activate: () => {},
    openTab: (tab, focus) => void opened.push([tab, focus]),
    relay: relayPreference({ getItem: (k) => store[k] ?? null, setItem: (k, v) => void (store[k] = v) }),
    storage: { getItem: (k) => store[k] ?? null, setItem: (k, v) => void (store[k] = v) },
    chord: "Ctrl+Alt+Shift+Z",
    now: () => clock,
  };
  const p = new ConnectionProvider(deps);
  const advance = async (ms: number) => {
    clock += ms;
    await vi.advanceTimersByTimeAsync(ms);
  };
  return { p, conns, toasts, opened, store, advance, book };
}

describe("the connection provider", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows progress only after 300 ms and keeps a connected outcome 400 ms", async () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    r.conns[0]!.push({ state: "resolving" });
    await r.advance(299);
    expect(r.p.get().visible).toBe(false);
    await r.advance(1);
    expect(r.p.get().visible).toBe(true);
    await r.advance(100);
    r.conns[0]!.push({ state: "connected", path: "relay", detail: { session_id: "v7" } });
    expect(r.opened).toMatchObject([[{ id: "v7", path: "relay", target: { address: "123456789" } }, true]]);
    await r.advance(299);
    expect(r.p.get()).toMatchObject({ visible: true, phase: "connected" });
    await r.advance(1);
    expect(r.p.get()).toMatchObject({ visible: false, phase: "idle" });
  });

  it("names an address typed for a computer in the book as the book does, and keeps a name it was given", async () => {
    const r = providerRig([{ id: "c1", name: "Office", address: "482913507" }]);
    r.p.connect({ address: "482913507" }, { mode: "window", origin: "bar" });
    r.conns[0]!.push({ state: "connected", path: "relay", detail: { session_id: "v1" } });
    expect(r.opened).toMatchObject([[{ id: "v1", target: { address: "482913507", name: "Office" } }, true]]);
    await r.advance(1000);
    r.p.connect({ address: "482913507", name: "Named" }, { mode: "window", origin: "bar" });
    r.conns[1]!.push({ state: "connected", path: "relay", detail: { session_id: "v2" } });
    expect(r.opened[1]).toMatchObject([{ id: "v2", target: { name: "Named" } }, true]);
    await r.advance(1000);
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    r.conns[2]!.push({ state: "connected", path: "relay", detail: { session_id: "v3" } });
    expect(r.opened[2]![0].target).toEqual({ address: "123456789" });
  });

  it("never shows a connection that succeeds within 300 ms, and names the tab by address and attempt", async () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "new-window", origin: "bar" });
    await r.advance(200);
    r.conns[0]!.push({ state: "connected", attempt: 2 });
    expect(r.p.get().visible).toBe(false);
    await r.advance(500);
    expect(r.p.get().visible).toBe(false);
    expect(r.opened).toMatchObject([[{ id: "s-123456789-2", path: "direct" }, false]]);
    expect(r.toasts.at(-1)!.action).toBe("steps.connected.open");
    // Keyed by its session, so that the session's end takes it away.
    expect(r.toasts.at(-1)!.key).toBe(connectedToastKey("s-123456789-2"));
  });

  it("takes back an attempt a page before it had under way: shown at once, its countdown where it is, its tab in front", async () => {
    const r = providerRig([{ id: "c1", name: "Office", address: "482913507" }]);
    r.p.resume({ address: "482913507", computerId: "c1", name: "Office" }, { view: "v-9", attempt: "a-old" });
    expect(r.conns[0]!.opts).toMatchObject({ held: { view: "v-9", attempt: "a-old" }, computerId: "c1", mode: "window" });
    expect(r.p.get()).toMatchObject({ visible: true, phase: "pending", target: { name: "Office" } });
    r.conns[0]!.push({ state: "awaiting_host", detail: { sas: "482913", timeout_s: 30 }, age_ms: 12_000 });
    expect(r.p.get()).toMatchObject({ awaitUntil: 18_000, progress: { state: "awaiting_host", detail: { sas: "482913" } } });
    // A second look while it is under way takes nothing over.
    r.p.resume({ address: "111222333" }, { view: "v-8", attempt: "a-8" });
    expect(r.conns.length).toBe(1);
    r.conns[0]!.push({ state: "connected", path: "direct", detail: { session_id: "v-9" } });
    expect(r.opened).toMatchObject([[{ id: "v-9", target: { name: "Office" } }, true]]);

    // Cancel cancels that attempt; a view that had gone leaves nothing behind.
    await r.advance(1000);
    r.p.resume({ address: "482913507" }, { view: "v-7", attempt: "a-7" });
    r.p.cancel();
    expect(r.conns[1]!.cancelled).toBe(true);
    expect(r.p.get()).toMatchObject({ phase: "idle", visible: false });
    r.p.resume({ address: "482913507" }, { view: "v-6", attempt: "a-6" });
    r.conns[2]!.push({ state: "failed", detail: { reason: "gone" } });
    expect(r.p.get()).toMatchObject({ phase: "idle", visible: false, failures: {} });
  });

  it("keeps a failure per target until dismissed; this computer is refused with a toast", async () => {
    const r = providerRig();
    r.p.connect({ address: "999888777" }, { mode: "window", origin: "bar" });
    expect(r.conns).toEqual([]);
    expect(r.toasts[0]!.title).toBe("connect.thisComputer");
    // The book's entry for this computer, whatever address it was saved with.
    r.p.connect({ address: "111222333", computerId: "own" }, { mode: "window", origin: "card" });
    expect(r.conns).toEqual([]);
    expect(r.toasts[1]!.title).toBe("connect.thisComputer");
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "card" });
    await r.advance(50);
    r.conns[0]!.push({ state: "failed", detail: { reason: "offline" } });
    expect(r.p.get()).toMatchObject({ visible: true, phase: "failed", failures: { "123456789": { origin: "card" } } });
    await r.advance(60_000);
    expect(r.p.get().phase).toBe("failed");
    r.p.retry();
    expect(r.conns.length).toBe(2);
    expect(r.p.get().failures).toEqual({});
    r.conns[1]!.push({ state: "failed" });
    r.p.dismiss();
    expect(r.p.get()).toMatchObject({ phase: "idle", failures: {} });
  });

  it("ends an attempt quietly when the signed-in account changes", async () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    await r.advance(400);
    r.conns[0]!.push({ state: "auth", detail: { auth: "required" } });
    expect(r.p.get().password).not.toBe(null);
    r.book.setGeneration(7);
    expect(r.conns[0]!.cancelled).toBe(true);
    expect(r.p.get()).toMatchObject({ phase: "idle", visible: false, password: null, failures: {} });
  });

  it("records the punch start and the relay use", async () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    await r.advance(40);
    r.conns[0]!.push({ state: "punching", detail: { deadline_ms: 1200 } });
    expect(r.p.get()).toMatchObject({ punchStart: 40, relayUsed: false });
    r.conns[0]!.push({ state: "relay", path: "relay" });
    expect(r.p.get().relayUsed).toBe(true);
  });

  it("counts the wait for the other side from the first awaiting state's time-out, not again at each repeat", async () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    await r.advance(40);
    r.conns[0]!.push({ state: "awaiting_host", detail: { sas: "482913", timeout_s: 60 } });
    expect(r.p.get().awaitUntil).toBe(60_040);
    await r.advance(1000);
    r.conns[0]!.push({ state: "awaiting_host", detail: { sas: "482913", timeout_s: 60 } });
    expect(r.p.get().awaitUntil).toBe(60_040);
    r.conns[0]!.push({ state: "resolving" });
    expect(r.p.get().awaitUntil).toBe(null);
    // Without a time-out there is nothing to count.
    r.conns[0]!.push({ state: "awaiting_host", detail: { sas: "482913" } });
    expect(r.p.get().awaitUntil).toBe(null);
  });

  it("asks through the relay for a target kept in the preference or on request", () => {
    const r = providerRig([{ id: "c1", name: "Office", address: "482913507" }]);
    r.store["quilmar.relay"] = '["c1"]';
    r.p.connect({ address: "482913507", computerId: "c1" }, { mode: "window", origin: "bar" });
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar", path: "relay" });
    r.p.connect({ address: "234567891" }, { mode: "window", origin: "bar" });
    expect(r.conns.map((c) => (c.opts as { path_pref: string }).path_pref)).toEqual(["relay", "relay", "auto"]);
    expect(r.conns[0]!.cancelled && r.conns[1]!.cancelled).toBe(true);
  });

  it("from the password dialog asks the person there instead; a typed password not accepted keeps the plain note", async () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    const c = r.conns[0]!;
    c.push({ state: "auth", detail: { auth: "required" } });
    r.p.submitPassword("typed one");
    c.push({ state: "auth", detail: { auth: "wrong" } });
    expect(r.p.get().password).toEqual({ name: "123 456 789", wrong: true, checking: false });
    r.p.askPerson();
    expect(c.asked).toBe(1);
    expect(r.p.get().password).toBe(null);
    c.push({ state: "awaiting_host", detail: { sas: "123 456" } });
    expect(r.p.get()).toMatchObject({ phase: "pending", progress: { state: "awaiting_host" } });
  });

  // What a computer that takes nobody says: no requests (only its password) and no password there.
  // Whatever order the two come in, the attempt ends saying nobody can connect, and never loops.
  it.each([
    ["the first answer says both (the probe after requests off found no password)", [{ auth: "absent", password_only: true }]],
    ["requests off first, then a typed password", [{ auth: "required", password_only: true }, "typed", { auth: "absent" }]],
    ["a password was given from the first, refused as one that is not there", ["typed", { auth: "absent", password_only: true }]],
    ["no password there, then asking the person meets requests off", [{ auth: "required" }, "typed", { auth: "absent" }, "ask", { auth: "required", password_only: true }]],
  ] as const)("a computer that takes nobody: %s", async (_, steps) => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    const c = r.conns[0]!;
    for (const s of steps) {
      if (s === "typed") r.p.submitPassword("any password");
      else if (s === "ask") r.p.askPerson();
      else c.push({ state: "auth", detail: s });
    }
    expect(r.p.get()).toMatchObject({ phase: "failed", password: null, failures: { "123456789": { detail: { reason: "closed" } } } });
    // The connection heard no failure of its own: left open, it would keep its attempt and listeners.
    expect(c.cancelled).toBe(true);
  });

  it("requests off: the dialog does not offer asking the person; no password there: it says so and offers asking", () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    const c = r.conns[0]!;
    c.push({ state: "auth", detail: { auth: "required", password_only: true } });
    expect(r.p.get().password).toEqual({ name: "123 456 789", wrong: false, checking: false, only: true });
    r.p.submitPassword("typed");
    c.push({ state: "auth", detail: { auth: "wrong" } });
    expect(r.p.get().password).toEqual({ name: "123 456 789", wrong: true, checking: false, only: true });

    r.p.connect({ address: "234567891" }, { mode: "window", origin: "bar" });
    const d = r.conns[1]!;
    d.push({ state: "awaiting_host", detail: { sas: "123 456" } });
    r.p.usePassword();
    r.p.submitPassword("typed");
    d.push({ state: "auth", detail: { auth: "absent" } });
    expect(r.p.get().password).toEqual({ name: "234 567 891", wrong: true, checking: false, absent: true });
    r.p.askPerson();
    expect(d.asked).toBe(1);
    d.push({ state: "awaiting_host", detail: { sas: "123 456" } });
    expect(r.p.get()).toMatchObject({ phase: "pending", password: null });
  });

  it("while the person there is asked, offers the permanent password; keeping on waiting only closes the dialog", async () => {
    const r = providerRig();
    r.p.connect({ address: "123456789" }, { mode: "window", origin: "bar" });
    const c = r.conns[0]!;
    r.p.usePassword();
    expect(r.p.get().password).toBe(null);  // not before the request waits there
    c.push({ state: "awaiting_host", detail: { sas: "123 456" } });
    r.p.usePassword();
    expect(r.p.get().password).toEqual({ name: "123 456 789", wrong: false, checking: false, byChoice: true });
    r.p.askPerson();
    expect(c.asked).toBe(0);
    expect(r.p.get().password).toBe(null);
    r.p.usePassword();
    // The password waits until the request there is withdrawn: the dialog says so until the
    // password's attempt begins.
    c.wait = 4500;
    r.p.submitPassword("permanent one");
    expect(c.auth).toEqual(["permanent one"]);
    expect(r.p.get().password).toMatchObject({ checking: true, withdrawing: true });
    c.push({ state: "securing" });
    expect(r.p.get().password).toEqual({ name: "123 456 789", wrong: false, checking: true, byChoice: true });
    c.push({ state: "connected", detail: { session_id: "v1" } });
    expect(r.opened.length).toBe(1);
    expect(r.p.get().password).toBe(null);
  });

  it("tries the saved password once; a wrong one opens the dialog with the note; a typed one is offered for saving", async () => {
    const r = providerRig([{ id: "c1", name: "Office", address: "482913507" }], { c1: "old" });
    r.p.connect({ address: "482913507", computerId: "c1", name: "Office" }, { mode: "window", origin: "bar" });
    const c = r.conns[0]!;
    c.push({ state: "auth", detail: { auth: "required" } });
    await r.advance(0);
    expect(c.auth).toEqual(["old"]);
    expect(r.p.get().password).toBe(null);
    c.push({ state: "auth", detail: { auth: "wrong" } });
    // The saved password was not accepted: it may have been changed or turned off there.
    expect(r.p.get().password).toEqual({ name: "Office", wrong: true, checking: false, saved: true });
    r.p.submitPassword("new permanent");
    expect(r.p.get().password?.checking).toBe(true);
    c.push({ state: "connected" });
    await r.advance(0);
    const offer = r.toasts.find((t) => t.title.startsWith("password.offer.update"))!;
    expect(offer).toMatchObject({ action: "password.update", timeout: 15_000 });
    offer.onAction!();
    await r.advance(0);
    expect(await r.book.savedPassword("c1")).toBe("new permanent");
    expect(r.toasts.at(-1)!.title).toMatch(/^password\.saved/);
  });

  // A saved password that computer has none for: the dialog asks nothing to be typed (its form has no
  // field), only whether to ask the person there; requests off there too: nobody can connect. Try
  // again tries the saved password, then asks the person there at once, with no dialog between.
  it("a saved password refused as none there offers only asking the person; nobody there ends the attempt, again on Try again", async () => {
    const r = providerRig([{ id: "c1", name: "Office", address: "482913507" }], { c1: "old" });
    r.p.connect({ address: "482913507", computerId: "c1", name: "Office" }, { mode: "window", origin: "bar" });
    const c = r.conns[0]!;
    c.push({ state: "auth", detail: { auth: "required" } });
    await r.advance(0);
    expect(c.auth).toEqual(["old"]);
    c.push({ state: "auth", detail: { auth: "absent" } });
    expect(r.p.get().password).toEqual({ name: "Office", wrong: true, checking: false, absent: true });
    r.p.askPerson();
    expect(c.asked).toBe(1);
    c.push({ state: "auth", detail: { auth: "absent", password_only: true } });
    expect(r.p.get()).toMatchObject({ phase: "failed", password: null, failures: { c1: { detail: { reason: "closed" } } } });

    r.p.retry();
    const d = r.conns[1]!;
    d.push({ state: "auth", detail: { auth: "required" } });
    await r.advance(0);
    expect(d.auth).toEqual(["old"]);
    d.push({ state: "auth", detail: { auth: "absent" } });
    expect(d.asked).toBe(1);
    expect(r.p.get().password).toBe(null);
    // Requests are on there now: the person is asked, as any request.
    d.push({ state: "awaiting_host", detail: { sas: "123 456", timeout_s: 60 } });
    expect(r.p.get()).toMatchObject({ phase: "pending", password: null, progress: { state: "awaiting_host" } });
    // Another failure than nobody: the next connect shows the dialog again.
    d.push({ state: "failed", detail: { reason: "timeout" } });
    r.p.retry();
    const e = r.conns[2]!;
    e.push({ state: "auth", detail: { auth: "required" } });
    await r.advance(0);
    e.push({ state: "auth", detail: { auth: "absent" } });
    expect(e.asked).toBe(0);
    expect(r.p.get().password).toMatchObject({ absent: true });
  });

  it("never offers a one-time password, and offers a new one only once per computer", async () => {
    const r = providerRig([{ id: "c1", name: "Office", address: "482913507" }]);
    const run = async (typed: string) => {
      r.p.connect({ address: "482913507", computerId: "c1", name: "Office" }, { mode: "window", origin: "bar" });
      const c = r.conns.at(-1)!;
      c.push({ state: "auth", detail: { auth: "required" } });
      await r.advance(0);
      r.p.submitPassword(typed);
      c.push({ state: "connected" });
      await r.advance(1_000);
      return r.toasts.filter((t) => t.title.startsWith("password.offer")).length;
    };
    expect(await run("abcd-efgh")).toBe(0);
    expect(await run("long permanent")).toBe(1);
    expect(r.store["password-offered"]).toBe('["c1"]');
    expect(await run("long permanent")).toBe(1);
  });
});

describe("the connect box", () => {
  const book: BookComputer[] = [
    { id: "c1", name: "Office desktop", address: "482913507", system: "Linux" },
    { id: "c2", name: "Ёлкин ноутбук", address: "731205948", note: "кухня" },
    { id: "c3", name: "Studio", address: "482000111" },
  ];
  const visit = (id: string, address: string, name: string, computer_id: string | null = null, rotating = false) => ({
    id, computer_id, address, name, at: "2026-12-01T10:00:00Z", duration_s: 0, rotating,
  });
  const recents = [visit("v1", "555666777", "Garage"), visit("v2", "482913507", "Office", "c1"), visit("v3", "999000111", "", null, true)];
  const shown = (typed: string) =>
    suggestions(typed, book, recents).map((s) => (s.kind === "address" ? `address ${s.address}` : s.kind === "computer" ? s.computer.id : s.visit.id));
  it.each([
    ["", ["v1", "c1", "v3"]],
    ["482", ["c1", "c3"]],
    ["482-913-507", ["c1"]],
    ["123 456 789", ["address 123456789"]],
    ["елкин", ["c2"]],
    ["КУХ", ["c2"]],
    ["linux", ["c1"]],
    ["gar", ["v1"]],
    ["555", ["v1"]],
  ])("%j suggests %j", (typed, want) => expect(shown(typed)).toEqual(want));

  it.each([
    ["012 345 678", null, { kind: "help", code: "012345678" }],
    ["482913507", null, { kind: "connect", target: { address: "482913507", computerId: "c1", name: "Office desktop" } }],
    ["123.456.789", null, { kind: "connect", target: { address: "123456789" } }],
    ["stud", null, { kind: "connect", target: { address: "482000111", computerId: "c3", name: "Studio" } }],
    ["nobody", null, { kind: "hint", key: "connect.noMatch" }],
    ["12345", null, { kind: "hint", key: "connect.invalid" }],
    // Two computers match: offered to choose from, not "no computer matches".
    ["482", null, { kind: "choose", count: 2 }],
    ["482", "c3", { kind: "connect", target: { address: "482000111", computerId: "c3", name: "Studio" } }],
  ])("submitting %j (selected %s) gives %j", (typed, selected, want) => {
    const list = suggestions(typed, book, recents);
    const sel = selected ? list.find((s) => s.kind === "computer" && s.computer.id === selected)! : null;
    expect(submitOf(typed, sel, list, book)).toEqual(want);
  });
});

describe("help codes in the connect box", () => {
  it.each([
    ["012 345 678", "012345678"],
    ["012-345-678", "012345678"],
    ["\u00a0012.345\u2013678 ", "012345678"],
    ["quilmar://assistance?code=012345678", "012345678"],
    ["quilmar://assistance?code=012-345-678", "012345678"],
    ["quilmar://assistance?code=012345678&x=1", null],
    ["quilmar://assistance?x=1", null],
    ["quilmar://assistance/?code=012345678", null],
    ["quilmar://assistance?code=012345678#top", null],
    ["quilmar://user@assistance?code=012345678", null],
    ["quilmar://assistance:9?code=012345678", null],
    ["quilmar://help?code=012345678", null],
    ["https://assistance?code=012345678", null],
    ["quilmar://assistance?code=123456789", null],
    ["123 456 789", null],
    ["0123456789", null],
    ["01234567", null],
  ])("%j is the help code %j", (text, want) => expect(helpCodeOf(text)).toBe(want));

  it.each([
    // typed, caret (end when absent), shown, caret after
    ["01234", null, "012 34", 6],
    ["0123", 2, "012 3", 2],
    ["012345", 3, "012 345", 3],
    ["123456789012", null, "123 456 789", 11],
    ["0123456789012", null, "012 345 678 901 2", 17],
    ["12-34", null, "123 4", 5],
    ["Mum", null, null, null],
    ["12a", null, null, null],
    ["--", null, null, null],
  ] as const)("typing %j (caret %s) shows %j", (typed, at, shown, caret) => {
    const r = typedDigits(typed, at ?? typed.length);
    expect(r).toEqual(shown === null ? null : { text: shown, caret });
  });

  it.each([
    ["012-345-678", { kind: "help", code: "012345678" }],
    ["quilmar://assistance?code=012345678", { kind: "help", code: "012345678" }],
    [" 123-456-789\n", { kind: "address", address: "123456789" }],
    ["My address is 123 456 789, call me", { kind: "address", address: "123456789" }],
    ["Try 123.456.789 or 123456789 again", { kind: "address", address: "123456789" }],
    ["either 123 456 789 or 987 654 321", null],
    ["the code is 012 345 678 for you", null],
    ["123 456 789 and 012 345 678", null],
    ["phone 81234567890", null],
    ["order H-123 456 789", null],
    ["номер Н 123456789", null],
    ["see quilmar://assistance for 123 456 789", null],
    ["THE 123 456 789", { kind: "address", address: "123456789" }],
    ["no digits here", null],
  ] as const)("pasting %j finds %j", (text, want) => expect(pastedText(text)).toEqual(want));

  it.each([
    ["012 34", null, { kind: "hint", key: "connect.assistanceIncomplete" }],
    ["0", null, { kind: "hint", key: "connect.assistanceIncomplete" }],
    ["0123456789", null, { kind: "hint", key: "connect.assistanceIncomplete" }],
    ["quilmar://assistance?code=012345678", null, { kind: "help", code: "012345678" }],
  ])("submitting %j (selected %s) gives %j", (typed, _sel, want) => expect(submitOf(typed, null, [], [])).toEqual(want));
});
