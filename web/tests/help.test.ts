// One-time help on the receiving side without a page: reading and merging the status, the side
// panel's state at the edges of the code's life, and the report's limits.
import { describe, expect, it } from "vitest";
import { permissionsOf, permissionWarning } from "../src/help/permissions";
import { detailsFit, hostOfStatus, mergeStatus, panelOf, readHelpStatus, reportAcknowledged, type HelpStatus } from "../src/help/status";

const NOW = 1_800_000_000_000;
const status = (over: Record<string, unknown> = {}): HelpStatus =>
  readHelpStatus({ id: "a1", state: "inviting", code: "012345678", expires_at: NOW / 1000 + 600, ...over })!;

describe("the assistance status", () => {
  it.each([null, 5, "x", [], {}, { id: "a1" }, { id: "a1", state: "gone" }, { id: 3, state: "active" }, { id: "", state: "active" }])(
    "ignores the payload %j",
    (v) => expect(readHelpStatus(v)).toBeNull(),
  );

  it("reads wrong types as absent", () => {
    expect(status({ code: 12, expires_at: "soon", helper: "x", report_draft: 4, expired: "yes" })).toMatchObject({
      code: null,
      expires_at: null,
      helper: null,
      report_draft: null,
      expired: false,
    });
    expect(status({ helper: { email: "h@example.org" } }).helper).toBe("h@example.org");
  });

  it("keeps an end, an expiry and a sent report once seen", () => {
    const ended = status({ state: "ended", expired: true, report_sent: true });
    const later = mergeStatus(ended, status({ state: "inviting", expired: false, report_sent: false, report_pending: true }), "a1")!;
    expect([later.state, later.expired, later.report_sent, later.report_pending]).toEqual(["ended", true, true, false]);
  });

  it("takes only payloads for the current id", () => {
    const held = status();
    expect(mergeStatus(held, status({ id: "a2", state: "active" }), "a1")).toBe(held);
    expect(mergeStatus(held, status({ state: "active" }), "a1")!.state).toBe("active");
    expect(mergeStatus(null, status(), "a1")!.state).toBe("inviting");
  });

  it.each([
    ["this assistance's host", { assistance_id: "a1", session: null }, true],
    ["another assistance's host", { assistance_id: "a0", session: null }, false],
    ["a host without assistance", { session: null }, false],
    ["no host", undefined, false],
    ["a host that is no object", "host", false],
  ])("hands on %s to the cached host status: %s", (_, host, handed) => {
    expect(hostOfStatus(status({ host }))).toEqual(handed ? host : null);
  });
});

describe("the side panel", () => {
  it.each([
    // status, busy, error, now offset ms, usable, status line, new code button
    [{}, null, false, 0, true, "guest.inviting", false],
    [{}, "startup", false, 0, true, "guest.startup", false],
    [{}, null, false, 599_999, true, "guest.inviting", false],
    // At the second the code expires, before the back end says so.
    [{}, null, false, 600_000, false, "guest.expired", true],
    [{ expired: true }, null, false, 0, false, "guest.expired", true],
    [{ state: "claimed" }, null, false, 0, true, "guest.claimed", false],
    [{ state: "approved" }, null, false, 0, false, "guest.claimed", false],
    [{ state: "active" }, null, false, 0, false, "guest.active", false],
    [{ state: "ended" }, null, false, 0, false, "guest.ended", true],
    [{ state: "ended" }, "ending", false, 0, false, "guest.ending", true],
    [{}, null, true, 0, true, "guest.error", true],
  ] as const)("%j busy %s error %s at +%d", (over, busy, error, dt, usable, key, showNew) => {
    const p = panelOf(status(over), busy, error, NOW + dt);
    expect([p.usable, p.statusKey, p.showNew]).toEqual([usable, key, showNew]);
    expect(p.code).toBe(usable ? "012 345 678" : null);
  });

  it("shows the start line before any status", () => {
    expect(panelOf(null, "startup", false, NOW).statusKey).toBe("guest.startup");
  });
});

describe("the report", () => {
  it.each([
    ["a".repeat(2000), true],
    ["a".repeat(2001), false],
    ["я".repeat(1000), true],
    ["я".repeat(1001), false],
    ["我".repeat(2000), false],
    ["", true],
  ])("details of %#: fit %s", (d, fit) => expect(detailsFit(d)).toBe(fit));

  it.each([
    [{ stored: true, report_id: "r", stored_at: "t" }, true],
    [{ stored: true, report_id: "r" }, false],
    [{ stored: false, report_id: "r", stored_at: "t" }, false],
    [null, false],
    ["ok", false],
  ])("answer %j acknowledged: %s", (a, ok) => expect(reportAcknowledged(a)).toBe(ok));
});

describe("this computer's permission warning", () => {
  const host = (screen_recording: unknown, accessibility: unknown) => ({ online: true, permissions: { screen_recording, accessibility } });
  it.each([
    ["linux", host(false, true), "thisComputer.noPermissionLinux", "screen_recording"],
    ["windows", host(false, true), "thisComputer.noPermission", "screen_recording"],
    ["macos", host(false, false), "thisComputer.noPermission", "screen_recording"],
    ["macos", host(true, false), "thisComputer.noControl", "accessibility"],
  ] as const)("on %s for %j: %s", (platform, h, key, ask) => {
    expect(permissionWarning(permissionsOf(h), platform)).toEqual({ key, ask });
  });

  it.each([
    ["linux", host(true, true)],
    ["linux", host(true, false)],
    ["windows", host(true, false)],
    ["linux", { online: true }],
    ["linux", host("no", true)],
    ["linux", null],
    ["linux", "x"],
  ] as const)("on %s for %j: none", (platform, h) => expect(permissionWarning(permissionsOf(h), platform)).toBeNull());
});
