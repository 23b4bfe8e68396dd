// The account page's rules: when the authenticator may be turned off, when the disable and deletion
// forms may be sent, when the two-factor reminder is due, and the profile query's voiding of late reads.
import { describe, expect, it } from "vitest";
import type { Me } from "../src/account/adaptor";
import { REMINDER_DELAY_MS, reminderKey } from "../src/account/reminder";
import {
  canDisableTotp, deleteCanSubmit, disableAvailable, disableCanSubmit, ProfileQuery, reminderDue, reminderShown, type ProfileState,
} from "../src/account/security";

const on: Me = { name: "Ana", email: "ana@example.org", totp_enabled: true, can_disable_totp: true };
const ok = (data: Me | null, extra: Partial<ProfileState> = {}): ProfileState => ({ data, status: "ok", fetching: false, ...extra });

describe("turning the authenticator off", () => {
  it("is offered only for an account that surely has one and may remove it", () => {
    const cases: [Partial<Me>, boolean, boolean][] = [
      [{}, true, true],
      [{ can_disable_totp: false }, true, false],
      [{ totp_enabled: undefined }, true, false],
      [{ totp_enabled: "true" as unknown as boolean }, true, false],
      [{ email: "" }, true, false],
      [{}, false, false],
    ];
    for (const [patch, offered, want] of cases) expect(canDisableTotp({ ...on, ...patch }, offered), JSON.stringify(patch)).toBe(want);
  });

  it("is available only on a fresh, finished read of the same account", () => {
    expect(disableAvailable(false, on, ok(on))).toBe(true);
    expect(disableAvailable(true, on, ok(on))).toBe(false);
    expect(disableAvailable(false, on, ok(on, { fetching: true }))).toBe(false);
    expect(disableAvailable(false, on, ok(on, { status: "failed" }))).toBe(false);
    expect(disableAvailable(false, on, ok({ ...on, email: "boris@example.org" }))).toBe(false);
    expect(disableAvailable(false, on, ok({ ...on, can_disable_totp: false }))).toBe(false);
    expect(disableAvailable(false, { ...on, can_disable_totp: false }, ok(on))).toBe(false);
  });

  it("sends six digits or a non-blank backup code, with a password, never twice at once", () => {
    const base = { available: true, busy: false, password: "pw", code: "123456", backup: false };
    expect(disableCanSubmit(base)).toBe(true);
    expect(disableCanSubmit({ ...base, code: "12345" })).toBe(false);
    expect(disableCanSubmit({ ...base, code: "12345a" })).toBe(false);
    expect(disableCanSubmit({ ...base, password: "" })).toBe(false);
    expect(disableCanSubmit({ ...base, busy: true })).toBe(false);
    expect(disableCanSubmit({ ...base, available: false })).toBe(false);
    expect(disableCanSubmit({ ...base, backup: true, code: "anything" })).toBe(true);
    expect(disableCanSubmit({ ...base, backup: true, code: "   " })).toBe(false);
  });
});

describe("deletion", () => {
  it("asks a second factor unless the account surely has none", () => {
    const f = { busy: false, password: "pw", code: "", backup: false };
    expect(deleteCanSubmit({ ...f, me: { ...on, totp_enabled: false } })).toBe(true);
    expect(deleteCanSubmit({ ...f, me: on })).toBe(false);
    expect(deleteCanSubmit({ ...f, me: { ...on, totp_enabled: undefined } })).toBe(false);
    expect(deleteCanSubmit({ ...f, me: on, code: "654321" })).toBe(true);
    expect(deleteCanSubmit({ ...f, me: on, code: "65432" })).toBe(false);
    expect(deleteCanSubmit({ ...f, me: on, code: "ab-cd", backup: true })).toBe(true);
    expect(deleteCanSubmit({ ...f, me: on, code: "654321", password: "" })).toBe(false);
    expect(deleteCanSubmit({ ...f, me: on, code: "654321", busy: true })).toBe(false);
  });
});

describe("the two-factor reminder", () => {
  const now = 1_800_000_000_000;
  const store = (v: string | null | Error) => ({
    getItem: (k: string) => {
      if (v instanceof Error) throw v;
      return k === reminderKey(" Ana@Example.org ") ? v : null;
    },
  });
  it("is due without a deferral, with an unreadable one or a past one, and not before its time", () => {
    expect(reminderKey(" Ana@Example.org ")).toBe("tervane:totp-later:ana%40example.org");
    expect(reminderDue(store(null), "ana@example.org", now)).toBe(true);
    expect(reminderDue(store("soon"), "ana@example.org", now)).toBe(true);
    expect(reminderDue(store("Infinity"), "ana@example.org", now)).toBe(true);
    expect(reminderDue(store(new Error("denied")), "ana@example.org", now)).toBe(true);
    expect(reminderDue(store(String(now)), "ANA@example.org", now)).toBe(true);
    expect(reminderDue(store(String(now + REMINDER_DELAY_MS)), "ana@example.org", now)).toBe(false);
    expect(reminderDue(store(String(now + REMINDER_DELAY_MS)), "ana@example.org", now + REMINDER_DELAY_MS)).toBe(true);
  });

  it("shows only for an account known to have no authenticator, off the account page", () => {
    const off = { ...on, totp_enabled: false };
    const base = { query: ok(off), due: true, dismissedHere: false, onAccountPage: false, enableOpenFromBanner: false };
    expect(reminderShown(base)).toBe(true);
    expect(reminderShown({ ...base, query: ok(off, { status: "failed" }) })).toBe(false);
    expect(reminderShown({ ...base, query: ok(on) })).toBe(false);
    expect(reminderShown({ ...base, query: ok({ ...off, totp_enabled: undefined }) })).toBe(false);
    expect(reminderShown({ ...base, due: false })).toBe(false);
    expect(reminderShown({ ...base, dismissedHere: true })).toBe(false);
    expect(reminderShown({ ...base, onAccountPage: true })).toBe(false);
    expect(reminderShown({ ...base, enableOpenFromBanner: true })).toBe(false);
  });
});

describe("the profile query", () => {
  it("drops a read that a written value or a later read overtook", async () => {
    const pending: ((m: Me | null) => void)[] = [];
    const q = new ProfileQuery(() => new Promise((r) => pending.push(r)), on);
    const first = q.fetch();
    expect(q.get().fetching).toBe(true);
    q.put({ ...on, totp_enabled: false });
    pending[0]!({ ...on, name: "late" });
    await first;
    expect(q.get()).toMatchObject({ status: "ok", fetching: false, data: { totp_enabled: false, name: "Ana" } });
    const second = q.fetch();
    q.fail("Account status could not be confirmed");
    pending[1]!(on);
    await second;
    expect(q.get()).toMatchObject({ status: "failed", message: "Account status could not be confirmed" });
  });
});
