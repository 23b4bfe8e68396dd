// The sign-in overlay's flow: which step is shown, the one call that may run, its error, and what a
// success leads to. Kept apart from the screens so its rules can be tested without a browser.
import { isStorageFailure, type AccountOps, type Me } from "./adaptor";
import type { AccountResult } from "./types";

export type Step =
  | { name: "signIn"; email?: string }
  | { name: "totp"; challenge: string; email: string }
  | { name: "backup"; challenge: string; email: string }
  | { name: "signUp" }
  | { name: "verifyEmail"; pending: string; email: string }
  | { name: "choice"; pending: string; email: string; secret: string; uri: string; canSkipTotp: true }
  | { name: "enroll"; pending: string; email: string; secret: string; uri: string; canSkipTotp: boolean }
  | { name: "codes"; pending: string; email: string; codes: string[] }
  | { name: "forgot"; email?: string }
  | { name: "reset"; pending: string; email: string }
  | { name: "qr"; request: string };

export interface FlowState {
  step: Step;
  direction: 1 | -1;
  busy: boolean;
  error: string | null;
  retryAt: number | null;
  shake: number;
  accepted: boolean;
}

// What the flow asks of the overlay around it.
export interface FlowHooks {
  // A sign-in in any form succeeded: the overlay thanks the person and closes.
  accept(me: Me): void;
  // The password storage is locked: the profile is read again and the storage banner explains.
  storageLocked(): void;
  // A toast by catalogue key.
  toast(key: string, args?: Record<string, string>): void;
  // The two-factor reminder deferral for a new account that chose "Later".
  deferReminder(email: string): void;
  now(): number;
}

// "name@host.tld": no blanks and no second "@" in any part.
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export class AuthFlow {
  private state: FlowState;
  private listeners = new Set<() => void>();
  private gone = false;

  constructor(
    private readonly account: AccountOps,
    private readonly hooks: FlowHooks,
    start: "signIn" | "signUp" | Step = "signIn",
  ) {
    this.state = { step: typeof start === "string" ? { name: start } : start, direction: 1, busy: false, error: null, retryAt: null, shake: 0, accepted: false };
  }

  get(): FlowState {
    return this.state;
  }
  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }
  private set(patch: Partial<FlowState>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  // The overlay went away: late answers change nothing.
  dispose() {
    this.gone = true;
    const s = this.state.step;
    if (s.name === "qr" && !this.state.accepted) void this.account.qr.cancel(s.request);
  }

  canLeave(): boolean {
    return !this.state.busy && !this.state.accepted;
  }

  // A local refusal: shown like an answer, nothing sent.
  refuse(error: string) {
    this.set({ error, retryAt: null });
  }

  go(step: Step, direction: 1 | -1 = 1) {
    if (this.state.busy || this.state.accepted) return;
    const was = this.state.step;
    if (was.name === "qr" && !(step.name === "qr" && step.request === was.request)) void this.account.qr.cancel(was.request);
    this.set({ step, direction, error: null, retryAt: null });
  }

  // Every call of the flow: one at a time, its failure shown, a locked keyring handed to the banner.
  private async run(call: () => Promise<AccountResult>, onOk: (r: AccountResult) => void, current: () => boolean = () => true) {
    if (this.state.busy || this.state.accepted || this.gone) return;
    this.set({ busy: true, error: null });
    let r: AccountResult | null = null;
    let rejected: unknown = undefined;
    try {
      r = await call();
    } catch (e) {
      rejected = e ?? "rejected";
    }
    if (this.gone || !current()) {
      this.set({ busy: false });
      return;
    }
    if (r && r.ok) {
      this.set({ busy: false });
      onOk(r);
      return;
    }
    if (r) {
      const secs = typeof r.retryAfterS === "number" ? r.retryAfterS : null;
      this.set({
        busy: false,
        error: String(r.error ?? "network"),
        retryAt: secs !== null ? this.hooks.now() + secs * 1000 : null,
        shake: r.error === "invalid-code" ? this.state.shake + 1 : this.state.shake,
      });
      return;
    }
    if (isStorageFailure(rejected)) {
      // The back end has already asked the system to unlock the storage (its own prompt); it stayed
      // locked, and the person is told so here as well as in the banner.
      this.set({ busy: false, error: "storage", retryAt: null });
      this.hooks.storageLocked();
      return;
    }
    this.set({ busy: false, error: "network", retryAt: null });
  }

  private accept(me: unknown) {
    this.set({ accepted: true });
    this.hooks.accept(me as Me);
  }

  signIn(email: string, password: string) {
    if (!EMAIL_PATTERN.test(email.trim())) return this.refuse("invalid-email");
    return this.run(
      () =>
        this.account.signIn({ email, password }).then(async (r) => {
          // An account without a second factor goes straight on with an empty code.
          if (r.ok && r.totpRequired === false) return this.account.verifySignIn({ challenge: String(r.challenge), code: "" });
          return r;
        }),
      (r) => {
        if (r.me) this.accept(r.me);
        else this.forceStep({ name: "totp", challenge: String(r.challenge), email: email.trim() });
      },
    );
  }

  verify(code: string, backup = false) {
    const s = this.state.step;
    if (s.name !== "totp" && s.name !== "backup") return;
    return this.run(() => this.account.verifySignIn({ challenge: s.challenge, code, backup }), (r) => this.accept(r.me));
  }

  // The consents were given after they were asked for: their error goes.
  consentsGiven() {
    if (this.state.error === "consents-required") this.set({ error: null });
  }

  signUp(email: string, password: string, consents: { terms: boolean; personalData: boolean }) {
    if (!consents.terms || !consents.personalData) return this.refuse("consents-required");
    return this.run(
      () =>
        this.account
          .signUp({ email, password, consents })
          .then((r) => (!r.ok && r.error === "weak-password" ? { ...r, error: weakPasswordRule(password, email) } : r)),
      (r) => this.forceStep({ name: "verifyEmail", pending: String(r.pending), email: email.trim() }),
    );
  }

  // Outside the runner: a failed resend changes nothing and shows nothing.
  async resend(): Promise<boolean> {
    const s = this.state.step;
    if (s.name !== "verifyEmail") return false;
    try {
      const r = await this.account.resendEmail(s.pending);
      if (r.ok) this.hooks.toast("auth.verify.sent");
      return r.ok;
    } catch {
      return false;
    }
  }

  verifyEmail(code: string) {
    const s = this.state.step;
    if (s.name !== "verifyEmail") return;
    return this.run(
      () => this.account.verifyEmail({ pending: s.pending, code }),
      (r) => {
        const base = { pending: s.pending, email: s.email, secret: String(r.secret ?? ""), uri: String(r.uri ?? "") };
        this.forceStep(r.canSkipTotp === true ? { name: "choice", ...base, canSkipTotp: true } : { name: "enroll", ...base, canSkipTotp: false });
      },
    );
  }

  confirmTotp(code: string) {
    const s = this.state.step;
    if (s.name !== "enroll") return;
    return this.run(
      () => this.account.confirmTotp({ pending: s.pending, code }),
      (r) => this.forceStep({ name: "codes", pending: s.pending, email: s.email, codes: (r.backupCodes as string[]) ?? [] }),
    );
  }

  async finish(skip = false) {
    const s = this.state.step;
    if (s.name !== "choice" && s.name !== "codes") return;
    await this.run(
      () => this.account.finishSignUp(s.pending, skip),
      (r) => {
        const me = r.me as (Me & { totp_enabled?: boolean }) | undefined;
        if (skip && me && !me.totp_enabled) this.hooks.deferReminder(s.email);
        this.accept(me);
      },
    );
    // Skipping refused: the set-up is the way on, with the message shown there.
    const now = this.state;
    if (skip && now.error === "deferral-disabled" && now.step === s && s.name === "choice")
      this.set({ step: { ...s, name: "enroll", canSkipTotp: false }, direction: 1 });
  }

  forgot(email: string) {
    return this.run(
      () => this.account.resetPassword(email),
      (r) => this.forceStep({ name: "reset", pending: String(r.pending), email: email.trim() }),
    );
  }

  reset(code: string, password: string) {
    const s = this.state.step;
    if (s.name !== "reset") return;
    return this.run(
      () => this.account.setNewPassword({ pending: s.pending, code, password }),
      () => {
        this.forceStep({ name: "signIn", email: s.email });
        this.hooks.toast("auth.reset.done");
      },
    );
  }

  // The QR step's calls that are not the flow's own (they run beside it: polls while nothing else runs).
  qrCapabilities() {
    return this.account.qr.capabilities();
  }
  qrStart(request: string) {
    return this.account.qr.start(request);
  }
  qrStatus(request: string) {
    return this.account.qr.status(request);
  }

  // The completion of an approved code, only while its request is the one on screen; an answer that
  // arrives after the screen moved on changes nothing.
  finishQr(request: string) {
    const current = () => this.state.step.name === "qr" && this.state.step.request === request;
    if (!current()) return;
    return this.run(() => this.account.qr.finish(request), (r) => this.accept(r.me), current);
  }

  // "Sign in with email": back to the form; leaving the step cancels the code.
  cancelQr(request: string) {
    const s = this.state.step;
    if (this.state.accepted || s.name !== "qr" || s.request !== request) return;
    this.go({ name: "signIn" }, -1);
  }

  // A step change that a success brings (the runner has just cleared `busy`).
  private forceStep(step: Step) {
    this.set({ step, direction: 1, error: null, retryAt: null });
  }
}

// The secret of an authenticator written in groups of four.
export const groupedSecret = (secret: string) => secret.replace(/(.{4})(?=.)/g, "$1 ");

// Keeps digits only, at most six.
export const codeDigits = (typed: string) => typed.replace(/\D/g, "").slice(0, 6);

// Which of the password rules refused a password ("weak-password" is the length), so that the message
// names that rule and not another one the password meets. The checks and their order are the
// back end's; only the list of common passwords is not repeated here: it is what remains.
export function weakPasswordRule(password: string, email: string): string {
  const chars = [...password];
  if (chars.length < 10 || chars.length > 128) return "weak-password";
  const at = email.indexOf("@");
  const local = [...(at < 0 ? email : email.slice(0, at)).toLowerCase()];
  if (local.length >= 3 && password.toLowerCase().includes(local.join(""))) return "weak-password-email";
  if (new Set(chars).size < 4) return "weak-password-repeats";
  return "weak-password-common";
}

// The texts of the refusals above that are not the length's.
export const WEAK_PASSWORD_TEXTS: Record<string, string> = {
  "weak-password-email": /*msg*/ "password.weak.email",
  "weak-password-repeats": /*msg*/ "password.weak.repeats",
  "weak-password-common": /*msg*/ "password.weak.common",
};
