// The connection object: one `engine_connect` (or, for a help code, `engine_assistance_connect`) at a
// time, its onState messages passed on in order and stamped with the object's attempt number, the
// password retried as a new attempt, and every failure ending as a "failed" message with a reason.
import { isAddress, isHelpCode, oneTimePassword } from "./address";
import type { ViewerBook } from "./book";

export type StateName =
  | "resolving" | "punching" | "relay" | "securing" | "awaiting_host" | "auth"
  | "connected" | "degraded" | "reconnecting" | "failed";

export interface StateDetail {
  deadline_ms?: number;
  sas?: string;
  // "absent": that computer has no permanent password (it took no password login).
  auth?: "required" | "wrong" | "absent";
  // With an auth state: that computer takes no requests for the person there, only its password.
  password_only?: boolean;
  session_id?: string;
  reason?: string;
  timeout_s?: number;
  // How long the request really waited for the person there before it timed out, in seconds.
  waited_s?: number;
  busy_with?: string;
}

export interface ConnState {
  state: StateName;
  path: "direct" | "relay" | null;
  attempt: number;
  t_mono_ms: number;
  detail?: StateDetail;
  // A state the attempt had reached before this page followed it: how long ago it was sent.
  age_ms?: number;
}

// An attempt a page of this window started before the shell loaded the page again, its view still
// connecting: the view's id and the attempt's name (which cancels it).
export interface HeldAttempt {
  view: string;
  attempt: string;
}

export interface ConnectOptions {
  mode?: string;
  path_pref: "relay" | "auto";
  computerId?: string;
  agent?: string;
  keepAlive?: boolean;
  // Follows that attempt from the state it reached instead of starting one.
  held?: HeldAttempt;
}

export interface ConnectDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  channel(handler: (m: unknown) => void): string | undefined;
  book: ViewerBook;
  // Whether this build has a viewer (engine_config's "viewer").
  viewer(): Promise<boolean>;
  uuid(): string;
  now(): number;
  log(message: string): void;
}

// A rejected call's error as a reason (and the device that holds the computer for "busy").
export function mapReason(error: unknown): StateDetail {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  if (text === "not_found") return { reason: "not_found" };
  if (text === "signed_out") return { reason: "rejected" };
  if (text === "device-pending") return { reason: "device_pending" };
  if (text === "account-blocked") return { reason: "account_blocked" };
  if (text.startsWith("busy:")) return { reason: "busy", busy_with: text.slice(5) };
  return { reason: "service" };
}

// A rejected help-code join as a reason. The join fails at one of its steps (the code's inspection,
// the claim, the wait for the receiving computer, the view): only "network" means the service gave no
// usable answer; every other text says what the service or this computer refused, and reads as that.
export function helpReason(error: unknown): StateDetail {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  switch (text) {
    // The service knows no such code, it expired, or another helper holds it: for this helper the
    // code no longer leads anywhere.
    case "expired":
    case "invalid-code":
    case "not-found":
    case "conflict":
      return { reason: "assistance_code_invalid" };
    case "network":
      return { reason: "service" };
    case "unauthorized":
      return { reason: "signed_out" };
    case "rate-limited":
      return { reason: "rate_limited" };
    case "unsupported":
      return { reason: "service_unsupported" };
    default: {
      // The view's own refusals read as for any connection. What is left (a reply that failed this
      // side's checks, a refusal of the service, this computer's viewer key or account client in
      // use) had an answer, so no unreachable service is named.
      const mapped = mapReason(text);
      return mapped.reason === "service" ? { reason: "assistance_failed" } : mapped;
    }
  }
}

// How long a host keeps a request whose viewer went silent (4 s), and a little more.
export const REQUEST_WITHDRAWN_MS = 4_500;

const STATES = new Set<string>([
  "resolving", "punching", "relay", "securing", "awaiting_host", "auth", "connected", "degraded", "reconnecting", "failed",
]);

// A message from the back end, or null when it is none.
function readState(m: unknown): { state: StateName; path: ConnState["path"]; detail?: StateDetail; t?: number; age?: number } | null {
  if (!m || typeof m !== "object") return null;
  const o = m as Record<string, unknown>;
  if (typeof o.state !== "string" || !STATES.has(o.state)) return null;
  const path = o.path === "direct" || o.path === "relay" ? o.path : null;
  const detail = o.detail && typeof o.detail === "object" ? (o.detail as StateDetail) : undefined;
  const age = typeof o.age_ms === "number" && Number.isFinite(o.age_ms) && o.age_ms > 0 ? o.age_ms : undefined;
  return { state: o.state as StateName, path, detail, t: typeof o.t_mono_ms === "number" ? o.t_mono_ms : undefined, age };
}

export class Connection {
  private listeners = new Set<(s: ConnState) => void>();
  private started = false;
  private finished = false;
  private connected = false;
  private attempt = 0;
  private attemptId: string | null = null;
  private lastCancel: Promise<unknown> = Promise.resolve();
  private authTicket = 0;
  private computerId?: string;
  private pair?: { secret: string; host_key: string };
  private readonly made: number;
  private readonly help: boolean;
  private dropAccount: () => void = () => {};
  // When the request of the current attempt began to wait for the person there (deps.now()).
  private waitingSince: number | null = null;
  // The current attempt's request waited for the person there.
  private attemptWaited = false;
  // That computer answered a password login of this connection without a password of its own: a
  // refusal of requests there then needs no probe to tell that it takes nobody.
  private heardAbsent = false;

  constructor(
    private readonly deps: ConnectDeps,
    private readonly address: string,
    private readonly options: ConnectOptions,
  ) {
    this.made = deps.now();
    this.help = isHelpCode(address);
  }

  // The first subscriber starts the connection.
  subscribe(listener: (s: ConnState) => void): () => void {
    this.listeners.add(listener);
    if (!this.started) {
      this.started = true;
      void this.start();
    }
    return () => void this.listeners.delete(listener);
  }

  cancel(): void {
    if (this.finished) return;
    this.finished = true;
    this.closeAttempt();
    this.listeners.clear();
    this.dropAccount();
  }

  // A new attempt with this password once the previous attempt's cancel has completed; only the
  // latest call counts. Answers how long it waits first for that computer to withdraw a request that
  // waited for the person there (0: none).
  authenticate(password: string): number {
    if (this.help || this.finished) return 0;
    // A request that waited for the person there stays pending on that computer until it has not heard
    // from this viewer for a while; a password login meanwhile would be turned away as busy.
    const waited = this.attemptWaited;
    this.closeAttempt();
    const ticket = ++this.authTicket;
    const sent = oneTimePassword(password) ?? password;
    const cancelled = waited ? this.lastCancel.then(() => new Promise((r) => setTimeout(r, REQUEST_WITHDRAWN_MS))) : this.lastCancel;
    void cancelled.then(() => {
      if (ticket === this.authTicket && !this.finished) this.startAttempt(sent);
    });
    return waited ? REQUEST_WITHDRAWN_MS : 0;
  }

  // A new attempt without a password: the person at that computer is asked instead (after a password
  // that was not accepted, or when the viewer has none).
  askPerson(): void {
    if (this.help || this.finished) return;
    this.closeAttempt();
    const ticket = ++this.authTicket;
    void this.lastCancel.then(() => {
      if (ticket === this.authTicket && !this.finished) this.startAttempt(undefined);
    });
  }

  private emit(state: StateName, detail?: StateDetail, path: ConnState["path"] = null, t?: number, age?: number): void {
    this.deliver({
      state,
      path,
      attempt: this.attempt,
      t_mono_ms: t ?? this.deps.now() - this.made,
      ...(detail ? { detail } : {}),
      ...(age !== undefined ? { age_ms: age } : {}),
    });
  }

  private deliver(s: ConnState): void {
    if (this.finished) return;
    if (s.state === "awaiting_host") {
      this.waitingSince ??= this.deps.now() - (s.age_ms ?? 0);
      this.attemptWaited = true;
    }
    else if (s.state === "resolving") this.waitingSince = null;
    // A timed-out request says how long it really waited, never a time that did not pass.
    if (s.state === "failed" && s.detail?.reason === "timeout" && s.detail.waited_s === undefined) {
      const { timeout_s: _, ...rest } = s.detail;
      s = { ...s, detail: this.waitingSince === null ? rest : { ...rest, waited_s: Math.round((this.deps.now() - this.waitingSince) / 1000) } };
    }
    if (s.state === "connected") this.connected = true;
    for (const l of [...this.listeners]) l(s);
    if (s.state === "failed" || (s.state === "connected" && !this.options.keepAlive)) {
      this.finished = true;
      this.dropAccount();
    }
  }

  private async start(): Promise<void> {
    const gen = this.deps.book.generation();
    this.dropAccount = this.deps.book.onAccountChange(() => {
      if (this.deps.book.generation() !== gen) this.cancel();
    });
    const viewer = await this.deps.viewer().catch(() => false);
    if (this.finished) return;
    if (!viewer) {
      this.attempt = 1;
      return this.emit("failed", { reason: "unsupported" });
    }
    if (this.options.held) return this.follow(this.options.held);
    if (this.help) return this.startHelp();
    if (!this.options.computerId && !isAddress(this.address)) {
      this.attempt = 1;
      return this.emit("failed", { reason: "not_found" });
    }
    const computers = this.deps.book.computers();
    const c = this.options.computerId
      ? computers.find((x) => x.id === this.options.computerId)
      : computers.find((x) => x.address === this.address);
    if (this.options.computerId && !c) {
      this.attempt = 1;
      return this.emit("failed", { reason: "not_found" });
    }
    if (c) {
      if (c.paired) {
        const pair = this.deps.book.pairs()[c.id];
        if (!pair) {
          this.deps.log("connect: a computer of the book with a pair, its pair not here");
          this.attempt = 1;
          return this.emit("failed", { reason: "not_found" });
        }
        this.pair = pair;
      }
      this.computerId = c.id;
      if (c.access !== "granted") {
        const saved = c.unattended || (await this.deps.book.savedPassword(c.id).catch(() => null)) !== null;
        if (this.finished) return;
        if (saved) {
          // The password comes first.
          this.attempt = 1;
          this.emit("resolving");
          return this.emit("auth", { auth: "required" });
        }
      }
    }
    this.startAttempt(undefined);
  }

  // The attempt of a page before this one: its view's messages come here from the last one sent. The
  // book gives what a later attempt (a password, asking again) needs.
  private follow(held: HeldAttempt): void {
    const computers = this.deps.book.computers();
    const c = this.options.computerId
      ? computers.find((x) => x.id === this.options.computerId)
      : computers.find((x) => x.address === this.address);
    if (c) {
      this.computerId = c.id;
      if (c.paired) this.pair = this.deps.book.pairs()[c.id];
    }
    const attempt = ++this.attempt;
    const id = (this.attemptId = held.attempt);
    const gen = this.deps.book.generation();
    const mine = () =>
      !this.finished && this.attempt === attempt && this.attemptId === id && this.deps.book.generation() === gen;
    const ch = this.deps.channel((m) => {
      const s = readState(m);
      if (!s || !mine()) return;
      if (s.state === "failed" || s.state === "auth") this.closeAttempt();
      // As for an attempt of this page: a computer that takes no requests is asked whether it has a password.
      if (s.state === "auth" && s.detail?.password_only) return this.probePassword();
      this.emit(s.state, s.detail, s.path, s.t, s.age);
    });
    this.deps.invoke("engine_follow", { id: held.view, onState: ch }).catch(() => {
      // The view went between the page's look and now: nothing is left to show of it.
      if (!mine()) return;
      this.attemptId = null;
      this.emit("failed", { reason: "gone" });
    });
  }

  private startHelp(): void {
    this.attempt = 1;
    const id = (this.attemptId = this.deps.uuid());
    this.emit("resolving");
    const mine = () => !this.finished && this.attemptId === id;
    const ch = this.deps.channel((m) => {
      const s = readState(m);
      if (!s || !mine()) return;
      // The receiving computer did not let the claimed pairing in and asked for a password instead.
      if (s.state === "auth") {
        this.closeAttempt();
        return this.emit("failed", { reason: "rejected" });
      }
      if (s.state === "failed") this.closeAttempt();
      this.emit(s.state, s.detail, s.path, s.t);
    });
    this.deps
      .invoke("engine_assistance_connect", { code: this.address, relay: this.options.path_pref === "relay", onState: ch, attemptId: id })
      .catch((e: unknown) => {
        if (!mine()) return;
        this.closeAttempt();
        this.emit("failed", helpReason(e));
      });
  }

  // That computer takes no requests, only its permanent password: before a password field is offered,
  // one more attempt asks for a password login without giving one. That computer's answer says
  // whether it has a permanent password at all, and the attempt ends there, so no guess is booked.
  private probePassword(): void {
    const ticket = ++this.authTicket;
    void this.lastCancel.then(() => {
      if (ticket === this.authTicket && !this.finished) this.startAttempt(undefined, true);
    });
  }

  private startAttempt(password: string | undefined, probe = false): void {
    const attempt = ++this.attempt;
    this.attemptWaited = false;
    const id = (this.attemptId = this.deps.uuid());
    const gen = this.deps.book.generation();
    if (password === undefined && !probe) this.emit("resolving");
    const mine = () =>
      !this.finished && this.attempt === attempt && this.attemptId === id && this.deps.book.generation() === gen;
    const ch = this.deps.channel((m) => {
      const s = readState(m);
      if (!s || !mine()) return;
      if ((password !== undefined || probe) && (s.state === "resolving" || s.state === "punching")) return;
      if (s.state === "auth" && this.connected) {
        this.closeAttempt();
        return this.emit("failed", { reason: "rejected" });
      }
      if (s.state === "failed" || s.state === "auth") this.closeAttempt();
      if (s.state === "auth" && s.detail?.auth === "absent") this.heardAbsent = true;
      if (s.state === "auth" && password === undefined && !probe && s.detail?.password_only) {
        if (!this.heardAbsent) return this.probePassword();
        return this.emit("auth", { auth: "absent", password_only: true }, s.path, s.t);
      }
      // The probe's answer, with what the attempt before it heard: no requests there.
      if (s.state === "auth" && probe)
        return this.emit("auth", { auth: s.detail?.auth === "absent" ? "absent" : "required", password_only: true }, s.path, s.t);
      this.emit(s.state, s.detail, s.path, s.t);
    });
    const args: Record<string, unknown> = {
      address: this.address,
      attemptId: id,
      relay: this.options.path_pref === "relay",
      onState: ch,
    };
    if (password !== undefined) args.password = password;
    if (probe) args.passwordProbe = true;
    if (this.pair) args.pair = this.pair;
    if (this.options.agent) args.agent = this.options.agent;
    if (this.computerId) args.computer = this.computerId;
    this.deps.invoke("engine_connect", args).catch((e: unknown) => {
      if (!mine()) return;
      this.attemptId = null;
      this.emit("failed", mapReason(e));
    });
  }

  private closeAttempt(): void {
    const id = this.attemptId;
    if (!id) return;
    this.attemptId = null;
    const done = this.deps.invoke("engine_assistance_cancel", { attemptId: id }).catch(() => {});
    if (!this.help) this.lastCancel = done;
  }
}
