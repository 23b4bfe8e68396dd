import { describe, expect, it, vi } from "vitest";
import { accountAdaptor, memorySession, type AccountOps } from "../src/account/adaptor";
import type { AccountResult } from "../src/account/types";
import { demoAccount } from "../src/demo/account";
import { AuthFlow, codeDigits, groupedSecret, weakPasswordRule, type FlowHooks } from "../src/account/flow";
import { codewords, qrMatrix, reedSolomon } from "../src/account/qr";
import { deferTwoFactorReminder, reminderKey } from "../src/account/reminder";

const me = { name: "Ana", email: "ana@example.org" };

// A flow over an adaptor whose operations answer from a table; every call is recorded.
function flowWith(answers: Partial<Record<keyof AccountOps, unknown>>, now = 1_000_000) {
  const calls: [string, unknown[]][] = [];
  const op = (name: string) =>
    vi.fn(async (...args: unknown[]) => {
      calls.push([name, args]);
      const a = (answers as Record<string, unknown>)[name];
      if (a instanceof Error) throw a;
      if (typeof a === "string") throw a;
      return typeof a === "function" ? a(...args) : a;
    });
  const account = {
    signIn: op("signIn"), verifySignIn: op("verifySignIn"), signUp: op("signUp"), resendEmail: op("resendEmail"),
    verifyEmail: op("verifyEmail"), confirmTotp: op("confirmTotp"), finishSignUp: op("finishSignUp"),
    resetPassword: op("resetPassword"), setNewPassword: op("setNewPassword"),
    qr: { cancel: op("qr.cancel"), finish: op("qr.finish") },
  } as unknown as AccountOps;
  const hooks: FlowHooks & { accepted: unknown[]; toasts: string[]; locked: number; deferred: string[] } = {
    accepted: [], toasts: [], locked: 0, deferred: [],
    accept(m) { this.accepted.push(m); },
    storageLocked() { this.locked++; },
    toast(k) { this.toasts.push(k); },
    deferReminder(e) { this.deferred.push(e); },
    now: () => now,
  };
  return { flow: new AuthFlow(account, hooks), calls, hooks };
}

describe("sign-in flow", () => {
  it("refuses a malformed address without a call and sends a good one as typed", async () => {
    const { flow, calls, hooks } = flowWith({ signIn: { ok: true, challenge: "c", totpRequired: false }, verifySignIn: { ok: true, me } });
    for (const bad of ["ana@example", "ana example@x.org", "@x.org", "a@@x.org"]) {
      flow.signIn(bad, "pw");
      expect(flow.get().error).toBe("invalid-email");
    }
    expect(calls).toEqual([]);
    await flow.signIn("  ana@example.org ", "pw");
    expect(calls).toEqual([
      ["signIn", [{ email: "  ana@example.org ", password: "pw" }]],
      ["verifySignIn", [{ challenge: "c", code: "" }]],
    ]);
    expect(hooks.accepted).toEqual([me]);
    // Accepted: the flow takes nothing more.
    await flow.signIn("ana@example.org", "pw");
    expect(calls).toHaveLength(2);
  });

  it("asks for the second factor, shakes on a wrong code and counts a rate limit down", async () => {
    let verify: AccountResult = { ok: false, error: "invalid-code" };
    const { flow, hooks } = flowWith({ signIn: { ok: true, challenge: "ch", totpRequired: true }, verifySignIn: () => verify });
    await flow.signIn("ana@example.org ", "pw");
    expect(flow.get().step).toEqual({ name: "totp", challenge: "ch", email: "ana@example.org" });
    await flow.verify("123456");
    expect([flow.get().error, flow.get().shake]).toEqual(["invalid-code", 1]);
    verify = { ok: false, error: "rate-limited", retryAfterS: 90 };
    await flow.verify("123456");
    expect([flow.get().error, flow.get().retryAt, flow.get().shake]).toEqual(["rate-limited", 1_000_000 + 90_000, 1]);
    verify = { ok: true, me };
    await flow.verify("654321", true);
    expect(hooks.accepted).toEqual([me]);
  });

  it("runs one call at a time, says a locked keyring and hands it to the banner, and shows other rejections as network", async () => {
    let release!: (v: AccountResult) => void;
    const { flow, calls, hooks } = flowWith({
      resetPassword: () => new Promise<AccountResult>((r) => (release = r)),
      signIn: "Secure credential storage is unavailable: locked",
      signUp: new Error("boom"),
    });
    flow.go({ name: "forgot" });
    const first = flow.forgot("ana@example.org");
    void flow.forgot("ana@example.org");
    flow.go({ name: "signIn" }); // ignored while the call runs
    expect(calls).toHaveLength(1);
    release({ ok: true, pending: "p" });
    await first;
    expect(flow.get().step).toEqual({ name: "reset", pending: "p", email: "ana@example.org" });
    flow.go({ name: "signIn" });
    await flow.signIn("ana@example.org", "pw");
    // The sign-in's own unlock prompt was dismissed: the person reads why nothing happened.
    expect([flow.get().error, hooks.locked]).toEqual(["storage", 1]);
    flow.go({ name: "signUp" });
    await flow.signUp("ana@example.org", "pw", { terms: true, personalData: true });
    expect(flow.get().error).toBe("network");
  });

  // A refused password is told the rule that refused it, not one it meets.
  it.each([
    ["short", "carla@example.org", "weak-password"],
    ["x".repeat(129), "carla@example.org", "weak-password"],
    ["carla long pass", "carla@example.org", "weak-password-email"],
    ["CARLA long pass", "carla@example.org", "weak-password-email"],
    ["my ana password", "an@example.org", "weak-password-common"],
    ["abcabcabcabc", "carla@example.org", "weak-password-repeats"],
    ["AaBbCcAaBbCc", "carla@example.org", "weak-password-common"],
    ["password123", "carla@example.org", "weak-password-common"],
    ["пароль-длинный", "carla@example.org", "weak-password-common"],
  ])("the password %j of %s is refused as %s", async (password, email, want) => {
    expect(weakPasswordRule(password, email)).toBe(want);
    const { flow } = flowWith({ signUp: { ok: false, error: "weak-password" } });
    flow.go({ name: "signUp" });
    await flow.signUp(email, password, { terms: true, personalData: true });
    expect(flow.get().error).toBe(want);
  });

  it("registration: consents first, then the code, the choice, a refused deferral leads to the set-up", async () => {
    const { flow, calls, hooks } = flowWith({
      signUp: { ok: true, pending: "p" },
      verifyEmail: { ok: true, secret: "S", uri: "u", canSkipTotp: true },
      finishSignUp: (_p: string, skip: boolean) => (skip ? { ok: false, error: "deferral-disabled" } : { ok: true, me }),
      confirmTotp: { ok: true, backupCodes: ["a", "b"] },
    });
    flow.go({ name: "signUp" });
    await flow.signUp("ana@example.org", "pw", { terms: true, personalData: false });
    expect([flow.get().error, calls.length]).toEqual(["consents-required", 0]);
    await flow.signUp(" ana@example.org", "pw", { terms: true, personalData: true });
    await flow.verifyEmail("123456");
    expect(flow.get().step.name).toBe("choice");
    await flow.finish(true);
    expect(flow.get().step).toMatchObject({ name: "enroll", canSkipTotp: false });
    expect(flow.get().error).toBe("deferral-disabled");
    await flow.confirmTotp("123456");
    expect(flow.get().step).toMatchObject({ name: "codes", codes: ["a", "b"] });
    await flow.finish(false);
    expect(hooks.accepted).toEqual([me]);
    expect(hooks.deferred).toEqual([]);
  });

  it("a deferred authenticator writes the reminder for the new account", async () => {
    const { flow, hooks } = flowWith({
      signUp: { ok: true, pending: "p" },
      verifyEmail: { ok: true, secret: "S", uri: "u", canSkipTotp: true },
      finishSignUp: { ok: true, me: { ...me, totp_enabled: false } },
    });
    flow.go({ name: "signUp" });
    await flow.signUp("Ana@Example.org ", "pw", { terms: true, personalData: true });
    await flow.verifyEmail("123456");
    await flow.finish(true);
    expect(hooks.deferred).toEqual(["Ana@Example.org"]);
    const store = new Map<string, string>();
    deferTwoFactorReminder({ setItem: (k, v) => void store.set(k, v) }, " Ana@Example.org ", 1000);
    expect([...store]).toEqual([[reminderKey("ana@example.org"), String(1000 + 604_800_000)]]);
    expect(reminderKey("a+b@x.org")).toBe("tervane:totp-later:a%2Bb%40x.org");
  });

  it("a reset returns to the sign-in with the address and a toast; leaving a QR step cancels it", async () => {
    const { flow, calls, hooks } = flowWith({ resetPassword: { ok: true, pending: "p" }, setNewPassword: { ok: true } });
    flow.go({ name: "forgot", email: "ana@example.org" });
    await flow.forgot(" ana@example.org");
    await flow.reset("123456", "a brand new passphrase");
    expect(flow.get().step).toEqual({ name: "signIn", email: "ana@example.org" });
    expect(hooks.toasts).toEqual(["auth.reset.done"]);
    flow.go({ name: "qr", request: "r1" });
    flow.go({ name: "qr", request: "r1" });
    flow.go({ name: "qr", request: "r2" });
    flow.go({ name: "signIn" });
    expect(calls.filter(([n]) => n === "qr.cancel").map(([, a]) => a[0])).toEqual(["r1", "r2"]);
  });

  it("a QR code finishes only while it is on screen; signing in with e-mail instead cancels it", async () => {
    const { flow, calls, hooks } = flowWith({ ["qr.finish" as keyof AccountOps]: { ok: true, me } });
    flow.go({ name: "qr", request: "r1" });
    await flow.finishQr("r0");
    flow.cancelQr("r0");
    expect(calls).toEqual([]);
    await flow.finishQr("r1");
    expect(calls).toEqual([["qr.finish", ["r1"]]]);
    expect(hooks.accepted).toEqual([me]);
    // Accepted: the code is the session now, so neither the link nor closing cancels it.
    flow.cancelQr("r1");
    flow.dispose();
    expect(calls.filter(([n]) => n === "qr.cancel")).toEqual([]);

    const other = flowWith({});
    other.flow.go({ name: "qr", request: "r2" });
    other.flow.cancelQr("r2");
    expect(other.flow.get().step).toEqual({ name: "signIn" });
    expect(other.calls).toEqual([["qr.cancel", ["r2"]]]);
  });

  it("the offline demonstration signs in any address without a second factor", async () => {
    const session = memorySession();
    const account = accountAdaptor({
      invoke: () => Promise.reject(new Error("no shell")),
      hasService: async () => false,
      fallback: demoAccount(session, (v) => Promise.resolve(v)),
      session,
      lang: () => "en",
    });
    const accepted: unknown[] = [];
    const flow = new AuthFlow(account, { accept: (m) => accepted.push(m), storageLocked() {}, toast() {}, deferReminder() {}, now: () => 0 });
    await flow.signIn("boris@example.org", "anything at all");
    expect(accepted).toMatchObject([{ name: "Boris", email: "boris@example.org" }]);
    expect(session.profile()?.email).toBe("boris@example.org");
  });

  it("code fields keep six digits; keys are shown in groups of four", () => {
    expect(codeDigits("12 34-56 78")).toBe("123456");
    expect(codeDigits("a1b2")).toBe("12");
    expect(groupedSecret("JBSWY3DPEHPK3PXP")).toBe("JBSW Y3DP EHPK 3PXP");
    expect(groupedSecret("ABCDEF")).toBe("ABCD EF");
  });
});

describe("QR codes", () => {
  it("matches the published Reed-Solomon example and pads as the standard does", () => {
    // Version 1-M "01234567" in numeric mode, from the standard's annex: data and its 10 check words.
    const data = [0x10, 0x20, 0x0c, 0x56, 0x61, 0x80, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11];
    expect(reedSolomon(data, 10)).toEqual([0xa5, 0x24, 0xd4, 0xc1, 0xed, 0x36, 0xc7, 0x87, 0x2c, 0x55]);
    // Version 1-M "HELLO WORLD" in alphanumeric mode.
    const hello = [32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17];
    expect(reedSolomon(hello, 10)).toEqual([196, 35, 39, 119, 235, 215, 231, 226, 93, 23]);
    const words = codewords(new TextEncoder().encode("hi"), 1)!;
    expect(words.slice(0, 5)).toEqual([0x40, 0x26, 0x86, 0x90, 0xec]);
    expect(words).toHaveLength(26);
  });

  it("picks the smallest version that holds the text, up to version 20", () => {
    const size = (n: number) => qrMatrix("x".repeat(n))?.length ?? null;
    expect([size(14), size(15), size(213), size(214), size(666), size(667)]).toEqual([21, 25, 57, 61, 97, null]);
    // An authenticator link fits comfortably.
    expect(qrMatrix("otpauth://totp/Quilmar:ana@example.test?secret=JBSWY3DPEHPK3PXP")?.length).toBe(37);
  });
});
