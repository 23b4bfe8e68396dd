// The connection provider: one attempt per window, its progress shown after a short delay and kept
// long enough to be read, the password dialog and the save offer, failures kept per target, and a
// viewer tab opened on success.
import type { Args } from "../i18n/format";
import type { ToastText } from "../shell/toasts";
import { groupDigits, oneTimePassword, targetKey, targetName, type Target } from "./address";
import type { ViewerBook } from "./book";
import type { ConnState, ConnectOptions, HeldAttempt, StateDetail } from "./connection";
import { connectedToastKey, type NewSession } from "./sessions";

export const SHOW_DELAY_MS = 300;
export const MIN_SHOWN_MS = 400;
export const PUNCH_DEADLINE_MS = 1200;
export const OFFER_TIMEOUT_MS = 15_000;

export interface ConnectionLike {
  subscribe(listener: (s: ConnState) => void): () => void;
  // How long the password waits before it goes (see Connection.authenticate).
  authenticate(password: string): number | undefined;
  askPerson(): void;
  cancel(): void;
}

export type OpenTab = NewSession;

export interface ProviderDeps {
  connect(address: string, options: ConnectOptions): ConnectionLike;
  book: ViewerBook;
  t(key: string, args?: Args): string;
  toast(t: ToastText): void;
  thisAddress(): string | null;
  // The book's entry for this computer (its saved address may differ from the one it has now).
  thisComputerId?(): string | null;
  findTab(target: Target): string | null;
  activate(id: string): void;
  openTab(tab: OpenTab, focus: boolean): void;
  relay: RelayPreference;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  chord: string;
  now(): number;
}

export interface Failure {
  target: Target;
  detail: StateDetail;
  origin: string;
  claimed: boolean;
}

export interface PasswordPrompt {
  name: string;
  wrong: boolean;
  checking: boolean;
  // The password that was not accepted was the one saved in the address book: it may have been
  // changed or turned off on that computer since.
  saved?: boolean;
  // Opened by the viewer while the request waits for the person there; the request goes on waiting.
  byChoice?: boolean;
  // That computer takes no requests, only its permanent password: asking the person there is not
  // offered (it would only bring this dialog back).
  only?: boolean;
  // The password given was not taken because that computer has no permanent password now: the dialog
  // has no password field, only asking the person there.
  absent?: boolean;
  // The password waits to be sent until that computer has withdrawn the request that waited for the
  // person there (a password login meanwhile would be turned away as busy).
  withdrawing?: boolean;
}

export interface ProviderState {
  target: Target | null;
  progress: ConnState | null;
  phase: "idle" | "pending" | "connected" | "failed";
  visible: boolean;
  failures: Record<string, Failure>;
  connectingKey: string | null;
  relayUsed: boolean;
  punchStart: number | null;
  // While the other computer's person is asked: when its request window declines on its own (the
  // provider's clock), so this side counts down with the same time the other side shows.
  awaitUntil: number | null;
  password: PasswordPrompt | null;
}

export interface ConnectRequest {
  mode: "window" | "new-window";
  origin: string;
  path?: "relay";
}

const IDLE: ProviderState = {
  target: null,
  progress: null,
  phase: "idle",
  visible: false,
  failures: {},
  connectingKey: null,
  relayUsed: false,
  punchStart: null,
  awaitUntil: null,
  password: null,
};

// The four progress nodes: search, direct (or relay), security, confirmation.
export function nodeOf(state: string): number {
  switch (state) {
    case "resolving":
      return 0;
    case "punching":
    case "relay":
      return 1;
    case "securing":
      return 2;
    default:
      return 3;
  }
}

export function stepText(s: ConnState, address: string, t: ProviderDeps["t"]): string {
  switch (s.state) {
    case "resolving":
      return t("steps.resolving", { address: groupDigits(address) });
    case "punching":
      return t("steps.punching");
    case "relay":
      return t("steps.relay");
    case "awaiting_host":
      return t("steps.awaiting");
    case "auth":
      return t("steps.auth");
    case "reconnecting":
      return t("steps.reconnecting");
    case "connected":
      return t("steps.connected.short");
    default:
      return t("steps.securing");
  }
}

// The text after "Couldn't connect" for a failure's detail.
export function failureText(d: StateDetail, address: string, t: ProviderDeps["t"]): string {
  const a = { address: groupDigits(address) };
  switch (d.reason) {
    case "offline":
      return t("steps.failed.offline", a);
    case "rejected":
      return t("steps.failed.rejected");
    case "host_key_changed":
      return t("steps.failed.keyChanged");
    case "not_found":
      return t("steps.failed.notFound", a);
    case "unreachable":
      return t("viewer.failed.unreachable", a);
    case "rendezvous":
      return t("viewer.failed.rendezvous", a);
    case "timeout":
      return typeof d.waited_s === "number" && d.waited_s > 0 ? t("steps.failed.timeout", { seconds: d.waited_s }) : t("viewer.failed.noAnswer");
    case "agent_disabled":
      return t("steps.failed.rejected");
    case "assistance_code_invalid":
      return t("steps.failed.assistanceCodeInvalid");
    case "busy":
      return d.busy_with ? t("steps.failed.busyBy", { device: d.busy_with }) : t("steps.failed.busy");
    case "locked":
      return t("steps.failed.locked");
    case "closed":
      return t("steps.failed.closed", a);
    case "device_pending":
      return t("mine.locked.body");
    case "service":
      return t("steps.failed.service");
    case "signed_out":
      return t("auth.error.unauthorized");
    case "rate_limited":
      return t("book.error.rate-limited");
    case "service_unsupported":
      return t("auth.error.unavailable");
    case "assistance_failed":
      return t("common.error");
    case "unsupported":
      return t("steps.failed.unsupported");
    case "pair_gone":
      return t("steps.failed.pairGone");
    case "account_blocked":
      return t("steps.failed.accountBlocked");
    default:
      return t("viewer.failed.unreachable", a);
  }
}

// The relay preference: target keys that always connect through the relay, in local storage under
// "quilmar.relay"; content that does not read as a list of texts counts as empty.
export const RELAY_KEY = "quilmar.relay";
export interface RelayPreference {
  has(key: string): boolean;
  add(key: string): void;
  remove(key: string): void;
}
export function relayPreference(storage: Pick<Storage, "getItem" | "setItem"> | null): RelayPreference {
  return {
    has: (key) => readList(storage, RELAY_KEY).includes(key),
    add(key) {
      const now = readList(storage, RELAY_KEY);
      if (!now.includes(key)) writeList(storage, RELAY_KEY, [...now, key]);
    },
    remove(key) {
      const now = readList(storage, RELAY_KEY);
      if (now.includes(key)) writeList(storage, RELAY_KEY, now.filter((k) => k !== key));
    },
  };
}

export const OFFERED_KEY = "password-offered";

export class ConnectionProvider {
  private state: ProviderState = IDLE;
  private listeners = new Set<() => void>();
  private conn: ConnectionLike | null = null;
  private unsubscribe: () => void = () => {};
  private request: ConnectRequest | null = null;
  private showTimer: ReturnType<typeof setTimeout> | null = null;
  private hideTimer: ReturnType<typeof setTimeout> | null = null;
  private shownAt = 0;
  // The password flow of the current attempt.
  private triedSaved = false;
  // The attempt under way carries the saved password (not one typed).
  private savedTried = false;
  private typed: string | null = null;
  // What that computer said of itself during this attempt: it takes no requests, and it has no
  // permanent password. Both together: nobody can connect to it now.
  private heardPasswordOnly = false;
  private heardNoPassword = false;
  // The last attempt to this target ended with nobody able to connect, and this one is its retry: a
  // password refused as absent goes on to asking the person there at once, which tells again whether
  // that computer takes requests now.
  private askWhenAbsent = false;
  private generation = 0;

  constructor(private readonly deps: ProviderDeps) {
    // A change of the signed-in account ends the attempt quietly: no failure, no dialog.
    deps.book.onAccountChange(() => {
      if (this.state.phase !== "pending" || deps.book.generation() === this.generation) return;
      this.stop();
      this.set({ ...IDLE, failures: this.state.failures });
    });
  }

  get(): ProviderState {
    return this.state;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  private set(change: Partial<ProviderState>): void {
    this.state = { ...this.state, ...change };
    for (const l of [...this.listeners]) l();
  }

  connect(typed: Target, request: ConnectRequest): void {
    const d = this.deps;
    // An address typed for a computer in the book is named as the book names it (its tab, its toasts
    // and the ended dialog), not by the address.
    const known = typed.name || typed.computerId ? undefined : d.book.computers().find((c) => c.address === typed.address);
    const target: Target = known?.name ? { ...typed, name: known.name } : typed;
    const self = d.thisComputerId?.() ?? null;
    if ((d.thisAddress() && d.thisAddress() === target.address) || (self !== null && target.computerId === self)) {
      d.toast({ title: d.t("connect.thisComputer") });
      return;
    }
    const open = d.findTab(target);
    if (open) return d.activate(open);
    const relay = request.path === "relay" || d.relay.has(targetKey(target));
    this.begin(target, request, { mode: request.mode, path_pref: relay ? "relay" : "auto" }, false);
  }

  // The attempt a page of this window had under way when the shell loaded the page again: its
  // progress shown at once (it was on the screen already), followed from the state it reached, and
  // once connected its tab opened in front as any other. An attempt of this window's goes on.
  resume(target: Target, held: HeldAttempt): void {
    if (this.state.phase === "pending") return;
    const relay = this.deps.relay.has(targetKey(target));
    this.begin(target, { mode: "window", origin: "" }, { mode: "window", path_pref: relay ? "relay" : "auto", held }, true);
  }

  private begin(target: Target, request: ConnectRequest, options: ConnectOptions, shown: boolean): void {
    const d = this.deps;
    this.stop();
    const key = targetKey(target);
    const failures = { ...this.state.failures };
    this.askWhenAbsent = failures[key]?.detail.reason === "closed";
    delete failures[key];
    this.request = request;
    this.triedSaved = false;
    this.savedTried = false;
    this.typed = null;
    this.heardPasswordOnly = this.heardNoPassword = false;
    this.generation = d.book.generation();
    this.set({ ...IDLE, failures, target, phase: "pending", connectingKey: key, visible: shown });
    if (shown) this.shownAt = d.now();
    else
      this.showTimer = setTimeout(() => {
        this.showTimer = null;
        this.shownAt = d.now();
        this.set({ visible: true });
      }, SHOW_DELAY_MS);
    const conn = d.connect(target.address, { ...options, ...(target.computerId ? { computerId: target.computerId } : {}) });
    this.conn = conn;
    this.unsubscribe = conn.subscribe((s) => {
      if (this.conn === conn) this.onState(target, s);
    });
  }

  cancel(): void {
    if (this.state.phase !== "pending") return;
    this.stop();
    this.set({ ...IDLE, failures: this.state.failures });
  }

  retry(): void {
    const target = this.state.target;
    if (target && this.request) this.connect(target, this.request);
  }

  dismiss(key?: string): void {
    const k = key ?? (this.state.target ? targetKey(this.state.target) : null);
    const failures = { ...this.state.failures };
    if (k) delete failures[k];
    if (this.state.phase === "failed" && (!key || key === this.state.connectingKey)) this.set({ ...IDLE, failures });
    else this.set({ failures });
  }

  claimFailure(key: string): void {
    const f = this.state.failures[key];
    if (f && !f.claimed) this.set({ failures: { ...this.state.failures, [key]: { ...f, claimed: true } } });
  }

  // While the request waits for the person there: the permanent password instead (that computer
  // lets a viewer with its password in without asking, requests on or off).
  usePassword(): void {
    const target = this.state.target;
    if (!this.conn || !target || this.state.password || this.state.progress?.state !== "awaiting_host") return;
    this.set({ password: { name: targetName(target), wrong: false, checking: false, byChoice: true } });
  }

  // Back from the password dialog to asking the person there: a new attempt without a password, or,
  // while that request still waits, only the dialog closes.
  askPerson(): void {
    const p = this.state.password;
    if (!this.conn || !p || p.checking) return;
    this.set({ password: null });
    if (p.byChoice) return;
    this.typed = null;
    this.conn.askPerson();
  }

  // The password dialog: submit the typed password, or cancel the attempt.
  submitPassword(password: string): void {
    if (!this.conn || !this.state.password) return;
    this.typed = password;
    this.savedTried = false;
    const { withdrawing: _, ...prompt } = this.state.password;
    this.set({ password: { ...prompt, checking: true } });
    if ((this.conn.authenticate(password) ?? 0) > 0) this.set({ password: { ...prompt, checking: true, withdrawing: true } });
  }

  private stop(): void {
    this.unsubscribe();
    this.conn?.cancel();
    this.conn = null;
    this.clearTimers();
  }

  private clearTimers(): void {
    if (this.showTimer) clearTimeout(this.showTimer);
    if (this.hideTimer) clearTimeout(this.hideTimer);
    this.showTimer = this.hideTimer = null;
  }

  private onState(target: Target, s: ConnState): void {
    const d = this.deps;
    // The password attempt has begun: the request there is withdrawn.
    if (this.state.password?.withdrawing) {
      const { withdrawing: _, ...prompt } = this.state.password;
      this.set({ password: prompt });
    }
    if (s.state === "punching" && this.state.punchStart === null) this.set({ punchStart: d.now() });
    if (s.state === "awaiting_host" && this.state.awaitUntil === null && typeof s.detail?.timeout_s === "number")
      this.set({ awaitUntil: d.now() + s.detail.timeout_s * 1000 - (s.age_ms ?? 0) });
    else if (s.state === "resolving" && this.state.awaitUntil !== null) this.set({ awaitUntil: null });
    if (s.state === "relay" || s.path === "relay") this.set({ relayUsed: true });
    if (s.state !== "failed") this.set({ progress: s });
    if (s.state === "auth") return this.onAuth(target, s);
    if (s.state === "connected") return this.onConnected(target, s);
    // A followed attempt whose view had gone: nothing to tell, the progress goes.
    if (s.state === "failed" && s.detail?.reason === "gone") {
      this.stop();
      return this.set({ ...IDLE, failures: this.state.failures });
    }
    if (s.state === "failed") this.fail(target, s);
  }

  private fail(target: Target, s: ConnState): void {
    this.conn = null;
    this.unsubscribe();
    if (this.showTimer) clearTimeout(this.showTimer);
    this.showTimer = null;
    const key = targetKey(target);
    const failure: Failure = { target, detail: s.detail ?? {}, origin: this.request?.origin ?? "", claimed: false };
    this.set({ phase: "failed", visible: true, password: null, progress: s, failures: { ...this.state.failures, [key]: failure } });
  }

  private onAuth(target: Target, s: ConnState): void {
    const d = this.deps;
    const name = targetName(target);
    const conn = this.conn;
    const auth = s.detail?.auth ?? "required";
    const wrong = auth !== "required";
    if (s.detail?.password_only) this.heardPasswordOnly = true;
    if (auth === "absent") this.heardNoPassword = true;
    // No requests and no password there: no way in to offer, so the attempt ends saying so.
    if (this.heardPasswordOnly && this.heardNoPassword) {
      this.savedTried = false;
      // The failure is this side's own: the connection has not finished, so it is ended here (its
      // attempt there and its listener on the account with it).
      this.conn?.cancel();
      return this.fail(target, { ...s, state: "failed", detail: { reason: "closed" } });
    }
    // No password there, requests not known yet: the way on is asking the person there (offered in the
    // dialog, which then has no password field), or at once on a retry after nobody could connect.
    if (auth === "absent" && this.askWhenAbsent && conn) {
      this.savedTried = false;
      return conn.askPerson();
    }
    const only = this.heardPasswordOnly ? { only: true } : {};
    if (target.computerId && !wrong && !this.triedSaved) {
      this.triedSaved = true;
      const id = target.computerId;
      d.book.savedPassword(id).then(
        (pw) => {
          if (this.conn !== conn) return;
          if (pw !== null) {
            this.savedTried = true;
            conn?.authenticate(pw);
          }
          else this.set({ password: { name, wrong: false, checking: false, ...only } });
        },
        () => this.conn === conn && this.set({ password: { name, wrong: false, checking: false, ...only } }),
      );
      return;
    }
    const saved = auth === "wrong" && this.savedTried;
    this.savedTried = false;
    const absent = auth === "absent" ? { absent: true } : {};
    this.set({ password: { name, wrong, checking: false, ...(saved ? { saved } : {}), ...only, ...absent } });
  }

  private onConnected(target: Target, s: ConnState): void {
    const d = this.deps;
    const req = this.request ?? { mode: "window", origin: "" };
    this.conn = null;
    this.unsubscribe();
    this.set({ password: null, phase: "connected" });
    void this.offerSave(target, this.typed, this.generation);
    const c = target.computerId ? d.book.computers().find((x) => x.id === target.computerId) : undefined;
    const id = s.detail?.session_id || `s-${target.address}-${s.attempt}`;
    d.openTab(
      {
        id,
        target,
        ...(c?.kind ? { kind: c.kind } : {}),
        ...(c?.os ? { os: c.os } : {}),
        ...(c?.rttMs ? { rttMs: c.rttMs } : {}),
        path: s.path ?? "direct",
        agent: c?.presence === "agent" ? c.name : null,
      },
      req.mode === "window",
    );
    const name = targetName(target);
    const key = connectedToastKey(id);
    if (req.mode === "window")
      d.toast({ key, title: d.t("steps.connected", { name }), description: d.t("steps.connected.window", { chord: d.chord }) });
    else
      d.toast({
        key,
        title: d.t("steps.connected", { name }),
        description: d.t("steps.connected.newWindow"),
        action: d.t("steps.connected.open"),
        onAction: () => d.activate(id),
      });
    // A connected outcome that was shown stays at least MIN_SHOWN_MS; one never shown is not shown.
    if (this.showTimer) {
      clearTimeout(this.showTimer);
      this.showTimer = null;
      this.set({ ...IDLE, failures: this.state.failures });
      return;
    }
    const left = Math.max(0, this.shownAt + MIN_SHOWN_MS - d.now());
    this.hideTimer = setTimeout(() => {
      this.hideTimer = null;
      if (this.state.phase === "connected") this.set({ ...IDLE, failures: this.state.failures });
    }, left);
  }

  // After a typed permanent password worked for a book computer: offer to remember (or update) it.
  private async offerSave(target: Target, typed: string | null, generation: number): Promise<void> {
    const d = this.deps;
    const id = target.computerId;
    if (!typed || !id || oneTimePassword(typed) || d.book.generation() !== generation) return;
    const existing = await d.book.savedPassword(id).catch(() => null);
    if (existing === null) {
      const offered = readList(d.storage, OFFERED_KEY);
      if (offered.includes(id)) return;
      writeList(d.storage, OFFERED_KEY, [...offered, id]);
    }
    const name = targetName(target);
    const save = (): void => {
      if (d.book.generation() !== generation) {
        d.toast({ title: d.t("password.saveFailed", { name }), description: d.t("password.saveUnavailable") });
        return;
      }
      d.toast({ title: d.t("password.saving"), timeout: 2_000 });
      d.book.savePassword(id, typed).then(
        () => d.toast({ title: d.t("password.saved", { name }), timeout: 5_000 }),
        (e: unknown) =>
          d.toast({
            title: d.t("password.saveFailed", { name }),
            description: d.t(e === "device-pending" || e === "unauthorized" ? "password.saveUnavailable" : "password.saveFailed.hint"),
            action: d.t("common.retry"),
            onAction: save,
          }),
      );
    };
    d.toast({
      title: d.t(existing !== null ? "password.offer.update" : "password.offer.remember", { name }),
      description: d.t("password.offer.hint"),
      action: d.t(existing !== null ? "password.update" : "password.remember"),
      onAction: save,
      timeout: OFFER_TIMEOUT_MS,
    });
  }
}

// A list of texts kept in local storage; content that does not read as one counts as empty.
function readList(storage: ProviderDeps["storage"], key: string): string[] {
  try {
    const v: unknown = JSON.parse(storage?.getItem(key) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function writeList(storage: ProviderDeps["storage"], key: string, list: string[]): void {
  try {
    storage?.setItem(key, JSON.stringify(list));
  } catch {
    /* storage full or unavailable: the list is not kept */
  }
}
