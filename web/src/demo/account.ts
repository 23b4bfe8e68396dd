// The browser preview's account: the offline demonstration's sign-in, registration, devices, log and
// book, all kept in this page. Only the preview's adapters (./adapters) hand it to the account adaptor.
import type { AdaptorDeps, SessionRecord, Me } from "../account/adaptor";
import type { BookOps, BookState } from "../account/book";
import type { AccountResult } from "../account/types";

// The offline demonstration account: used when no account service is configured. Any well-formed
// address and password sign in (without a second factor), registration runs through its steps with
// any six-digit code, and everything stays in this page.
export function demoAccount(session: SessionRecord, delay: <T>(v: T) => Promise<T>): AdaptorDeps["fallback"] {
  const meOf = (email: string): Me => {
    const local = email.trim().split("@")[0] || "guest";
    const name = local.charAt(0).toUpperCase() + local.slice(1);
    return { name, email: email.trim(), initials: name.charAt(0), totp_enabled: false, can_disable_totp: false };
  };
  const pending = new Map<string, string>();
  const six = (code: string) => /^\d{6}$/.test(code);
  const ago = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();
  // The demonstration account's devices: this computer, a phone and a laptop.
  let devices = [
    { id: "9d3c1f20-7a4e-4b11-8c2d-5e6f7a8b9c01", name: "Office desktop", platform: "linux", status: "active", code: "305 118", created_at: ago(60 * 24 * 40), last_seen_at: ago(0), current: true },
    { id: "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0", name: "Anna's phone", platform: "android", status: "active", code: "761 042", created_at: ago(60 * 24 * 12), last_seen_at: ago(60 * 5), current: false },
    { id: "7e8f9a0b-1c2d-4e3f-a4b5-c6d7e8f90a1b", name: "Home laptop", platform: "macos", status: "active", code: "042 517", created_at: ago(60 * 24 * 3), last_seen_at: ago(60 * 30), current: false },
  ];
  const log = [
    { id: "3", kind: "device-approved", at: ago(60 * 24 * 3), ip: "", device: "Home laptop" },
    { id: "2", kind: "login", at: ago(60 * 26), ip: "203.0.113.24", device: "" },
    { id: "1", kind: "totp-enabled", at: ago(60 * 24 * 12), ip: "203.0.113.24", device: "" },
  ];
  const pendingOne = (id: string) => devices.find((d) => d.id === id && d.status === "pending");
  const logged = (kind: string, device: string) => log.unshift({ id: String(log.length + 1), kind, at: ago(0), ip: "", device });
  return {
    devices: {
      bookState: () => delay("unlocked"),
      list: () => delay({ ok: true, devices: devices.map((d) => ({ ...d })) }),
      approve: (id, code) => {
        const d = pendingOne(id);
        if (!d) return delay({ ok: false, error: "not-found" });
        if (d.code !== code) return delay({ ok: false, error: "damaged" });
        d.status = "active";
        logged("device-approved", d.name);
        return delay({ ok: true });
      },
      deny: (id) => {
        const d = pendingOne(id);
        if (!d) return delay({ ok: false, error: "not-found" });
        devices = devices.filter((x) => x !== d);
        logged("device-denied", d.name);
        return delay({ ok: true });
      },
      remove: (id) => {
        const d = devices.find((x) => x.id === id);
        if (!d) return delay({ ok: false, error: "not-found" });
        devices = devices.filter((x) => x !== d);
        logged("device-removed", d.name);
        return delay({ ok: true });
      },
    },
    activity: {
      notifications: () =>
        delay({
          ok: true,
          notifications: devices.filter((d) => d.status === "pending").map((d) => ({ id: `p-${d.id}`, kind: "device-pending", at: d.created_at, device: d.name })),
        }),
      securityLog: () => delay({ ok: true, events: log.map((e) => ({ ...e })) }),
      sendFeedback: () => delay({ ok: true }),
    },
    signIn: ({ email }) => delay({ ok: true, challenge: "demo:" + email, totpRequired: false }),
    verifySignIn: ({ challenge }) => {
      const me = meOf(challenge.replace(/^demo:/, ""));
      session.setSession(me, "empty");
      return delay({ ok: true, me });
    },
    signUp: ({ email }) => {
      const handle = "demo-" + (pending.size + 1);
      pending.set(handle, email);
      return delay({ ok: true, pending: handle });
    },
    resendEmail: () => delay({ ok: true }),
    verifyEmail: ({ code }) =>
      delay(six(code) ? { ok: true, secret: "DEMOKEYDEMOKEYDE", uri: "otpauth://totp/Quilmar:demo?secret=DEMOKEYDEMOKEYDE", canSkipTotp: true } : { ok: false, error: "invalid-code" }),
    confirmTotp: ({ code }) => delay(six(code) ? { ok: true, backupCodes: ["1111-2222", "3333-4444", "5555-6666", "7777-8888"] } : { ok: false, error: "invalid-code" }),
    finishSignUp: (handle) => {
      const me = meOf(pending.get(handle) ?? "guest@example.org");
      session.setSession(me, "empty");
      return delay({ ok: true, me });
    },
    resetPassword: () => delay({ ok: true, pending: "demo-reset" }),
    setNewPassword: () => delay({ ok: true }),
    signOut: () => {
      session.setSession(null, "empty");
      return delay({ ok: true });
    },
  };
}

// The offline demonstration's book: opened on this computer with a recovery key already saved, or
// locked until a well-formed code of 26 letters and digits is entered.
export function demoBook(delay: <T>(v: T) => Promise<T>, locked = false): Partial<BookOps> {
  let open = !locked;
  return {
    state: () =>
      delay<BookState>(open ? { state: "unlocked", recovery: true, version: 1, book: null } : { state: "locked", code: "482 915", recovery: true }),
    recover: (key) => {
      const fits = key.replace(/[^A-Za-z0-9]/g, "").length === 26;
      if (fits) open = true;
      return delay<AccountResult>(fits ? { ok: true } : { ok: false, error: "invalid-code" });
    },
    newRecovery: () => delay<AccountResult>({ ok: true }),
    recoveryKey: () => delay<string | null>(null),
    recoveryKeySaved: () => delay<void>(undefined),
  };
}
