// The account's devices, notifications and security log as the screens read them.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  accountRows, answerOutcome, deviceFacts, devicesFrom, knownTime, mergeRows, notificationsFrom, pendingOf,
  requestOnShow, rowDetail, secondComputerDone, sortDevices, type DeviceInfo, type LogRow,
} from "../src/account/activity";
import { cleanName, isolated, NAME, withName } from "../src/app/names";
import { accountAdaptor, memorySession, type AccountOps } from "../src/account/adaptor";
import type { AccountResult } from "../src/account/types";
import { DevicesStore, SLOW_MS } from "../src/account/devices_store";

const device = (id: string, status: string, more: Partial<DeviceInfo> = {}) => ({
  id, name: id.toUpperCase(), platform: "linux", status, code: "000 007", created_at: "2026-12-01T10:00:00Z",
  last_seen_at: "2026-12-10T10:00:00Z", current: false, ...more,
});

describe("device lists", () => {
  it("keep pending and active devices in the answer's order; a failed answer throws its kind", () => {
    const r = { ok: true, devices: [device("a", "active"), device("b", "revoked"), device("c", "pending"), device("d", "pending")] };
    expect(devicesFrom(r).map((d) => d.id)).toEqual(["a", "c", "d"]);
    expect(pendingOf(devicesFrom(r))).toEqual([
      { id: "c", name: "C", platform: "linux", code: "000 007", at: "2026-12-01T10:00:00Z" },
      { id: "d", name: "D", platform: "linux", code: "000 007", at: "2026-12-01T10:00:00Z" },
    ]);
    expect(() => devicesFrom({ ok: false, error: "device-pending" })).toThrow("device-pending");
  });

  it("show the first request not set aside; the set-aside ones stay pending", () => {
    const pending = pendingOf(devicesFrom({ ok: true, devices: [device("c", "pending"), device("d", "pending")] }));
    expect(requestOnShow(pending, new Set())?.id).toBe("c");
    expect(requestOnShow(pending, new Set(["c"]))?.id).toBe("d");
    expect(requestOnShow(pending, new Set(["c", "d"]))).toBeNull();
  });

  it("sort pending first, then this device, then the most recently seen", () => {
    const list = [
      device("old", "active", { last_seen_at: "2026-01-01T00:00:00Z" }),
      device("me", "active", { current: true, last_seen_at: "2025-01-01T00:00:00Z" }),
      device("new", "active", { last_seen_at: "2026-12-12T00:00:00Z" }),
      device("wait", "pending"),
    ];
    expect(sortDevices(list).map((d) => d.id)).toEqual(["wait", "me", "new", "old"]);
  });

  it.each([
    [true, { ok: true }, false, "allowed"],
    [false, { ok: true }, false, "denied"],
    [true, { ok: false, error: "not-found" }, false, "answered"],
    [true, { ok: false, error: "not-found" }, true, "failed"],
    [true, { ok: false, error: "damaged" }, true, "changed"],
    [true, { ok: false, error: "device-pending" }, true, "pending"],
    [false, { ok: false, error: "device-pending" }, false, "pending"],
    [false, { ok: false, error: "network" }, false, "failed"],
    [true, null, false, "failed"],
  ] as const)("an answer (approve %s) of %j, on the page %s, is %s", (approve, r, onPage, outcome) => {
    expect(answerOutcome(approve, r, onPage)).toBe(outcome);
  });

  it("count the second computer done at two active devices, else keep the server's word", () => {
    expect(secondComputerDone({ ok: true, devices: [device("a", "active"), device("b", "pending")] }, true)).toBe(false);
    expect(secondComputerDone({ ok: true, devices: [device("a", "active"), device("b", "active")] }, false)).toBe(true);
    expect(secondComputerDone({ ok: false, error: "network" }, true)).toBe(true);
    expect(secondComputerDone(null, false)).toBe(false);
  });

  it("send the code to approval exactly as it was listed", async () => {
    const calls: [string, unknown][] = [];
    const account = accountAdaptor({
      invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve({ ok: true })),
      hasService: () => Promise.resolve(true),
      fallback: {},
      session: memorySession(),
      lang: () => "ru",
    });
    await account.devices.approve("id-1", "000 007");
    await account.devices.remove("id-2");
    await account.activity.sendFeedback({ message: "It froze", attach: true, contact: false });
    expect(calls).toEqual([
      ["device_approve", { id: "id-1", code: "000 007" }],
      ["device_remove", { id: "id-2" }],
      ["feedback_send", { message: "It froze", contactOk: false, attach: true, lang: "ru" }],
    ]);
  });
});

describe("a device's line", () => {
  it.each([
    ["2026-12-01T10:00:00Z", "2026-12-01T10:00:00.000Z"],
    ["2026-12-01T10:00:00.250+03:00", "2026-12-01T07:00:00.250Z"],
    ["", null],
    ["1970-01-01T00:00:00Z", null],
    ["0001-01-01T00:00:00Z", null],
    ["0", null],
    ["1", null],
    ["January 1", null],
    ["2026-13-45T99:00:00Z", null],
  ])("reads the time %j as %s", (at, want) => {
    expect(knownTime(at)?.toISOString() ?? null).toBe(want);
  });

  it.each([
    ["this device", { current: true }, { platform: "devices.platform.linux", added: true, seen: false }],
    ["another one", {}, { platform: "devices.platform.linux", added: true, seen: true }],
    ["one waiting", { status: "pending" }, { platform: "devices.platform.linux", added: true, seen: false }],
    ["one of another system", { platform: "beos" }, { platform: "devices.platform.other", added: true, seen: true }],
    ["one whose system and times are not known", { platform: "", created_at: "", last_seen_at: "1970-01-01T00:00:00Z" }, { platform: null, added: false, seen: false }],
  ] as const)("tells of %s only what is known", (_, more, want) => {
    const f = deviceFacts(device("x", "active", more as Partial<DeviceInfo>));
    expect({ platform: f.platform, added: f.added !== null, seen: f.seen !== null }).toEqual(want);
  });
});

// A store over an account whose book state and list answer when the test says.
function storeRig() {
  const waiting: { book: ((v: string | null) => void)[]; list: ((v: AccountResult) => void)[] } = { book: [], list: [] };
  const calls: string[] = [];
  const account = {
    devices: {
      bookState: () => (calls.push("bookState"), new Promise<string | null>((r) => waiting.book.push(r))),
      list: () => (calls.push("list"), new Promise<AccountResult>((r) => waiting.list.push(r))),
    },
  } as unknown as AccountOps;
  const told = { changed: 0 };
  const store = new DevicesStore({ account, listen: () => () => {}, changed: () => void told.changed++ });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { store, calls, waiting, settle, told };
}

describe("the devices page's list", () => {
  afterEach(() => vi.useRealTimers());

  it("fails, rather than waits for ever, when the book's state cannot be read; a cached list stays", async () => {
    const r = storeRig();
    const first = r.store.refresh();
    r.waiting.book.shift()!(null);
    await first;
    expect(r.store.get()).toMatchObject({ devices: null, failed: "book-state" });
    expect(r.calls).toEqual(["bookState"]);

    // The timer's reload keeps the failure on show; the person's "Try again" shows the placeholders.
    void r.store.refresh();
    expect(r.store.get().failed).toBe("book-state");
    const again = r.store.refresh(true);
    expect(r.store.get().failed).toBe(null);
    r.waiting.book.shift()!("unlocked");
    await r.settle();
    r.waiting.list.shift()!({ ok: true, devices: [device("a", "active", { current: true })] });
    await again;
    expect(r.store.get()).toMatchObject({ book: "unlocked", failed: null });
    expect(r.store.get().devices?.map((d) => d.id)).toEqual(["a"]);

    const third = r.store.refresh();
    r.waiting.book.shift()!(null);
    await third;
    expect(r.store.get()).toMatchObject({ failed: "book-state" });
    expect(r.store.get().devices?.map((d) => d.id)).toEqual(["a"]);
  });

  it("says it failed once a first load keeps it waiting, and shows the list that comes after all", async () => {
    vi.useFakeTimers();
    const r = storeRig();
    const load = r.store.refresh();
    await vi.advanceTimersByTimeAsync(SLOW_MS - 1);
    expect(r.store.get().failed).toBe(null);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.store.get()).toMatchObject({ devices: null, failed: "slow" });
    // "Try again" meanwhile joins the load under way rather than start another, and shows the
    // placeholders for another while before it says so again.
    void r.store.refresh(true);
    expect(r.calls).toEqual(["bookState"]);
    expect(r.store.get().failed).toBe(null);
    await vi.advanceTimersByTimeAsync(SLOW_MS);
    expect(r.store.get().failed).toBe("slow");
    r.waiting.book.shift()!("unlocked");
    await vi.advanceTimersByTimeAsync(0);
    r.waiting.list.shift()!({ ok: true, devices: [device("a", "active")] });
    await load;
    expect(r.store.get()).toMatchObject({ failed: null });
    expect(r.store.get().devices).toHaveLength(1);
  });

  it("keeps a cached list through a slow reload, and a failed list keeps it too", async () => {
    vi.useFakeTimers();
    const r = storeRig();
    const first = r.store.refresh();
    r.waiting.book.shift()!("unlocked");
    await vi.advanceTimersByTimeAsync(0);
    r.waiting.list.shift()!({ ok: true, devices: [device("a", "active")] });
    await first;
    const second = r.store.refresh();
    await vi.advanceTimersByTimeAsync(SLOW_MS * 2);
    expect(r.store.get().failed).toBe(null);
    r.waiting.book.shift()!("unlocked");
    await vi.advanceTimersByTimeAsync(0);
    r.waiting.list.shift()!({ ok: false, error: "network" });
    await second;
    expect(r.store.get()).toMatchObject({ failed: "network" });
    expect(r.store.get().devices).toHaveLength(1);
  });

  it("tells the window when a reload finds a device come, approved or gone, and not otherwise", async () => {
    const r = storeRig();
    const load = async (devices: DeviceInfo[]) => {
      const done = r.store.refresh();
      r.waiting.book.shift()!("unlocked");
      await r.settle();
      r.waiting.list.shift()!({ ok: true, devices });
      await done;
      return r.told.changed;
    };
    const me = device("a", "active", { current: true });
    expect(await load([me])).toBe(0);  // the first list: nothing to compare with
    expect(await load([me])).toBe(0);
    expect(await load([device("b", "pending"), me])).toBe(1);
    expect(await load([me, device("b", "pending")])).toBe(1);  // only the order differs
    expect(await load([me, device("b", "active")])).toBe(2);
    expect(await load([me])).toBe(3);
  });
});

describe("the address book's state for the device lists", () => {
  it("opens the book once and again only when the owner text stops holding", async () => {
    const calls: string[] = [];
    let owner = "o-1";
    const account = accountAdaptor({
      invoke: (cmd, args) => {
        calls.push(cmd);
        if (cmd === "book_open") return Promise.resolve({ ok: true, owner });
        const held = (args as { owner: string }).owner === owner;
        return Promise.resolve(held ? { ok: true, state: "unlocked" } : { ok: false, error: "unauthorized" });
      },
      hasService: () => Promise.resolve(true),
      fallback: {},
      session: memorySession(),
      lang: () => "en",
    });
    expect(await account.devices.bookState()).toBe("unlocked");
    expect(await account.devices.bookState()).toBe("unlocked");
    expect(calls).toEqual(["book_open", "book_status", "book_status"]);
    owner = "o-2";  // another session generation
    expect(await account.devices.bookState()).toBe("unlocked");
    expect(calls.slice(3)).toEqual(["book_status", "book_open", "book_status"]);
  });
});

describe("account notifications", () => {
  it("show the eight kinds in the server's order, an empty device as none", () => {
    const r = {
      ok: true,
      notifications: [
        { id: "1", kind: "device-pending", at: "t1", device: "" },
        { id: "2", kind: "promo", at: "t2", device: "" },
        { id: "3", kind: "totp-failed", at: "t3", device: "Pad" },
      ],
    };
    expect(notificationsFrom(r)).toEqual([
      { id: "account-1", at: "t1", read: false, kind: "account", event: "device-pending", device: null },
      { id: "account-3", at: "t3", read: false, kind: "account", event: "totp-failed", device: "Pad" },
    ]);
    expect(notificationsFrom({ ok: false, error: "unauthorized" })).toEqual([]);
    expect(() => notificationsFrom({ ok: false, error: "network" })).toThrow("network");
  });
});

describe("security log rows", () => {
  it("map the account's kinds, drop the others, and detail by kind", () => {
    const rows = accountRows({
      ok: true,
      events: [
        { id: "1", kind: "login-failed", at: "2026-12-10T10:00:00Z", ip: "203.0.113.7", device: "" },
        { id: "2", kind: "unknown-kind", at: "2026-12-10T09:00:00Z", ip: "", device: "" },
        { id: "3", kind: "device-removed", at: "2026-12-10T08:00:00Z", ip: "", device: "Pad" },
        { id: "4", kind: "login", at: "2026-12-10T07:00:00Z", ip: "", device: "" },
      ],
    });
    expect(rows.map((r) => [r.id, r.kind])).toEqual([["account-1", "login_failed"], ["account-3", "device_removed"], ["account-4", "login"]]);
    const group = (d: string) => d.replace(/(\d{3})(?=\d)/g, "$1 ");
    // A name is never an argument: the text holds NAME in its place and the row's name comes apart.
    expect(rows.map((r) => rowDetail(r, group))).toEqual([
      { key: "security.fromIp", args: { ip: "203.0.113.7" } },
      { key: "security.named", args: { subject: NAME }, name: "Pad" },
      null,
    ]);
    const declined = { id: "l", at: "x", kind: "request_declined", subject: "Ivan", address: "482913507", count: null, first_contact: true, ip: null };
    const viewer = (args: Record<string, string | number>, name?: string) => ({
      key: "security.viewer.detail",
      args: { shape: "both", self: "no", address: "482 913 507", network: "no", ip: "", count: 1, ...args, ...(name ? { subject: NAME } : {}) },
      ...(name ? { name } : {}),
      // A name the viewer gave itself is drawn apart from one an account vouches for.
      ...(name && args.self === "yes" ? { self: true } : {}),
    });
    // A declined request names the viewer its account vouches for with its address; one that named
    // itself is said to call itself so, with the network address it came from.
    const declinedText = { key: "security.request_declined.detail", args: { subject: NAME, address: "482 913 507" }, name: "Ivan" };
    expect(rowDetail(declined, group)).toEqual(declinedText);
    expect(rowDetail({ ...declined, ip: "192.0.2.7:1" }, group)).toEqual(declinedText);
    expect(rowDetail({ ...declined, self_named: true, ip: "192.0.2.7:1" }, group)).toEqual(
      viewer({ self: "yes", network: "yes", ip: "192.0.2.7:1" }, "Ivan"),
    );
    expect(rowDetail({ ...declined, kind: "requests_on" }, group)).toEqual({ key: "security.thisComputer" });
    // No sentence is left waiting for an address or a name that is not there; a name the viewer gave
    // itself is said to be that; the network address it came from is there when known, and marked when
    // nothing proved it.
    const cases: [Partial<LogRow>, unknown][] = [
      [{ kind: "session_accepted" }, viewer({}, "Ivan")],
      [{ kind: "request_declined", self_named: true }, viewer({ self: "yes" }, "Ivan")],
      [{ kind: "viewer_blocked", self_named: true }, viewer({ self: "yes" }, "Ivan")],
      [{ kind: "request_declined", address: null }, viewer({ shape: "name", address: "" }, "Ivan")],
      [{ kind: "request_declined", subject: null }, viewer({ shape: "address" })],
      [{ kind: "request_declined", subject: null, address: null }, null],
      [{ kind: "request_missed", subject: null, address: null, ip: "192.0.2.7:1" }, viewer({ shape: "none", address: "", network: "yes", ip: "192.0.2.7:1" })],
      [{ kind: "report_sent", address: null }, { key: "security.named", args: { subject: NAME }, name: "Ivan" }],
      [{ kind: "report_sent", subject: null }, { key: "security.report_sent.detail", args: { address: "482 913 507" } }],
      [{ kind: "password_session", ip: "192.0.2.7:1" }, viewer({ network: "yes", ip: "192.0.2.7:1" }, "Ivan")],
      [{ kind: "password_stale", subject: null, address: null }, null],
      [{ kind: "turned_away_more", subject: null, address: null, count: 14 }, { key: "security.turned_away_more.detail", args: { count: 14 } }],
    ];
    for (const [over, want] of cases) expect(rowDetail({ ...declined, ...over }, group), over.kind).toEqual(want);
    // What the host turned away names the viewer by what it calls itself, with where its datagrams said
    // they came from (never proven) and how often it tried.
    const away = { ...declined, kind: "password_refused", subject: "laptop", ip: null, ip_unverified: "192.0.2.7:50321", count: 3 };
    expect(rowDetail(away, group)).toEqual(viewer({ self: "yes", network: "unverified", ip: "192.0.2.7:50321", count: 3 }, "laptop"));
    expect(rowDetail({ ...away, kind: "blocked_retry", subject: null, ip_unverified: null, count: null }, group)).toEqual(
      viewer({ shape: "address", self: "yes" }),
    );
    expect(rowDetail({ ...away, kind: "password_stale", address: null, ip_unverified: null, count: null }, group)?.args).toMatchObject({ shape: "name" });
    // A password that could not be read for the locked storage is turned away like the others.
    expect(rowDetail({ ...away, kind: "password_locked" }, group)).toEqual(rowDetail(away, group));
    expect(accountRows({ ok: false, error: "network" })).toEqual([]);
  });

  it("interleave the account's rows and this computer's by time, the account's first at the same time", () => {
    const local = (id: string, at: string) => ({ id, at, kind: "requests_on", subject: null, address: null, count: null, first_contact: false });
    const account = accountRows({ ok: true, events: [{ id: "a", kind: "login", at: "2026-12-10T10:00:00Z" }, { id: "b", kind: "login", at: "2026-12-08T10:00:00Z" }] });
    const merged = mergeRows(account, [local("l1", "2026-12-10T10:00:00Z"), local("l2", "2026-12-09T10:00:00Z")]);
    expect(merged.map((r) => r.id)).toEqual(["account-a", "l1", "l2", "account-b"]);
  });
});

describe("names others give themselves", () => {
  it("lose what would reorder, hide or break the text around them", () => {
    const cases: [string, string][] = [
      ["\u202Emoc.knab-ruoy", "moc.knab-ruoy"],
      ['x", network address 10.9.8.7', 'x", network address 10.9.8.7'],
      ["Quil\u200Bmar", "Quilmar"],
      ["This computer", "This computer"],
      ["a\u2066b\u2069c\u200E\u200F\u202A\u202B\u202C\u202D", "abc"],
      ["one\u2028two\u2029three", "onetwothree"],
      ["\u0085nel\u009F", "nel"],
      ["\uFEFFbom\u2060\u00AD\u061C", "bom"],
      ["tag\u{E0041}s", "tags"],
      ["tab\tnew\nline\u007F", "tab new line "],
      ["Zoë 日本", "Zoë 日本"],
      // Joiners are invisible too: a joined emoji shows as its parts.
      ["👩\u200D💻", "👩💻"],
      [`in${NAME}side`, "inside"],
    ];
    for (const [name, want] of cases) {
      expect(cleanName(name), JSON.stringify(name)).toBe(want);
      expect(isolated(name)).toBe(`\u2068${want}\u2069`);
    }
  });

  it("show apart from the row's own words, in an isolate of their own", () => {
    const group = (d: string) => d;
    const row = { id: "l", at: "x", kind: "blocked_retry", subject: "\u202Emoc.knab-ruoy", address: null, count: 2, first_contact: false, ip: null, ip_unverified: "127.0.0.99:58102" };
    const detail = rowDetail(row, group)!;
    // The formatted words hold the stand-in, never the name.
    const words = `calls itself ${NAME}, network address 127.0.0.99:58102 (not verified), 2 times`;
    expect(detail.self).toBe(true);
    const shown = withName(words, detail.name, detail.self) as { props: { children: unknown[] } };
    const [before, name, after] = shown.props.children as [string, { type: string; props: { children: string; className: string } }, string];
    expect([before, name.type, name.props.className, name.props.children, after]).toEqual([
      "calls itself ", "bdi", "others-name self-name", "moc.knab-ruoy", ", network address 127.0.0.99:58102 (not verified), 2 times",
    ]);
    expect((withName(`“${NAME}”`, "Ivan") as { props: { children: { props: { className: string } }[] } }).props.children[1].props.className).toBe("others-name");
    expect(withName("no name here", "x")).toBe("no name here");
  });
});
