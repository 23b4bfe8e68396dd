// The address book's save queue: every local edit gets a revision, one save runs at a time on the
// book's operation chain, transient failures are retried with a capped back-off (never before the
// server's "retryAfterS"), a "conflict" reloads the server's book and merges it with the local edits,
// and each edit's promise settles when its revision is stored, or is rejected with the reason it
// never will be. A reset (another account, a sign-out) drops everything of the old session.
import { AccountChanged, type AccountResult } from "./types";
import { deepEqual, emptyDocument, merge, normalise, storedComputers, type Doc } from "./merge";

export interface SyncDeps {
  // A book command under the opened book's owner text; the owner is added here.
  call(cmd: string, args?: Record<string, unknown>): Promise<AccountResult>;
  // The opened book's owner text, null while none is held.
  owner(): string | null;
  // Opens the book if needed: true when it is "unlocked" and its load was applied (initialLoad).
  open(): Promise<boolean>;
  // The adaptor's generation: it moves with every session-changing operation.
  generation(): number;
  // A sign-in or an account deletion is running in the adaptor.
  busy?(): boolean;
  // After every merge: the blocks sync with the engine and the own-host reconciliation.
  afterMerge?(): void;
  // Starts the book's change stream again (after the owner was found still signed in).
  watch?(): void;
}

export const RETRYABLE = ["network", "rate-limited", "conflict"];
// The n-th consecutive failure's wait before the next attempt, in milliseconds.
export const backoffMs = (n: number) => Math.min(30000, 250 * 2 ** Math.min(n, 7));
const MAX_TIMER_MS = 2147483647;

interface Waiter {
  revision: number;
  resolve(): void;
  reject(e: Error): void;
}

export type Failure = AccountResult & { ok: false };

// The own-host reconciliation's view of the queue: after every load and merge, after every stored
// revision, after every failed attempt (with the saved revision at that moment), and on a reset or a
// forgotten book.
export interface OwnHostHooks {
  loaded(): void;
  saved(n: number): void;
  failed(f: Failure, saved: number): void;
  reset(): void;
  forget(): void;
}

const clone = <T>(v: T): T => structuredClone(v);

export class BookSync {
  expected = 0;
  base: Doc = emptyDocument();
  local: Doc = emptyDocument();
  normalised = false;
  requested = 0;
  saved = 0;
  retryAt = 0;
  step = 0;
  stopped = false;
  failure: Failure | null = null;
  loaded = false;
  ownHost: OwnHostHooks | null = null;
  private waiters: Waiter[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  private listeners = new Set<() => void>();

  constructor(private readonly deps: SyncDeps) {}

  // The open sequence: true once the book is "unlocked" and loaded here.
  openBook(): Promise<boolean> {
    return this.deps.open();
  }

  // ---- the document

  // The document as it is saved: a deep copy without this device's local view of its access.
  exportBook(): Doc {
    const d = clone(this.local);
    if (Array.isArray(d.computers)) d.computers = storedComputers(d.computers);
    return d;
  }
  importBook(d: Doc): void {
    this.local = d;
  }
  onBookChange(l: () => void): () => void {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }
  // Calls the book-change listeners.
  announce(): void {
    for (const l of [...this.listeners]) l();
  }

  // The load of the open sequence: the server's version and book become the base; the local
  // document is the base normalised.
  initialLoad(version: number, book: unknown): void {
    this.expected = version;
    this.base = isDoc(book) ? book : emptyDocument();
    const copy = clone(this.base);
    this.local = normalise(copy);
    this.normalised = this.local !== copy;
    this.loaded = true;
    this.announce();
    this.ownHost?.loaded();
  }

  // An edit of the local book: applied at once, resolved when its revision is stored.
  async edit<R>(apply: (doc: Doc) => R): Promise<R> {
    const at = this.deps.generation();
    const check = () => {
      if (this.deps.generation() !== at) throw new AccountChanged();
    };
    const unlocked = await this.deps.open();
    check();
    if (!unlocked) throw new Error("device-pending");
    const r = apply(this.local);
    const saved = this.markChanged();
    await saved;
    check();
    return r;
  }

  // ---- the queue

  markChanged(): Promise<void> {
    const at = this.deps.generation();
    this.requested++;
    this.announce();
    const p = this.waitFor(this.requested);
    if (!this.stopped && !this.timer) this.enqueue(() => this.attempt(at));
    return p;
  }

  private waitFor(r: number): Promise<void> {
    if (r <= this.saved) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      const w = { revision: r, resolve, reject };
      if (this.stopped) return reject(new Error(this.failure ? String(this.failure.error) : "the address book needs attention"));
      this.waiters.push(w);
    });
  }

  // Appends a book operation to the chain: it runs once every earlier one has settled.
  enqueue(op: () => Promise<unknown>): Promise<unknown> {
    const run = this.chain.then(op);
    this.chain = run.catch(() => {});
    return run;
  }

  private schedule(delay: number, at: number) {
    if (this.timer || this.stopped || this.deps.generation() !== at) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.enqueue(() => this.attempt(at)).catch(() => {});
    }, Math.min(Math.max(0, delay), MAX_TIMER_MS));
  }

  private cancelTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private async attempt(at: number): Promise<void> {
    if (this.deps.generation() !== at) return;
    if (this.stopped || this.saved === this.requested) return;
    const now = Date.now();
    if (this.retryAt > now) return this.schedule(this.retryAt - now, at);
    const book = this.exportBook();
    const n = this.requested;
    const r = await this.command("book_save", { expected: this.expected, book });
    if (this.deps.generation() !== at) return;
    if (r.ok) {
      this.expected = Number(r.version);
      this.base = book;
      this.normalised = false;
      this.saved = n;
      this.step = 0;
      this.retryAt = 0;
      this.ownHost?.saved(n);
      const done = this.waiters.filter((w) => w.revision <= n);
      this.waiters = this.waiters.filter((w) => w.revision > n);
      for (const w of done) w.resolve();
      if (this.requested > n) this.schedule(0, at);
      return;
    }
    let failure = r as Failure;
    if (failure.error === "conflict") {
      try {
        await this.reloadAndMerge(at);
      } catch (e) {
        if (e instanceof AccountChanged) return;
        failure = failureOf(e);
      }
    }
    this.failureRule(failure, at);
  }

  private failureRule(f: Failure, at: number) {
    const code = String(f.error);
    const now = Date.now();
    this.ownHost?.failed(f, this.saved);
    if (RETRYABLE.includes(code)) {
      const after = typeof f.retryAfterS === "number" && f.retryAfterS > 0 ? f.retryAfterS : 0;
      this.retryAt = Math.max(this.retryAt, now + after * 1000);
      if (this.saved === this.requested) return;
      const delay = backoffMs(this.step);
      this.step++;
      this.schedule(Math.max(delay, this.retryAt - now), at);
      return;
    }
    this.stopped = true;
    this.failure = f;
    this.retryAt = 0;
    this.cancelTimer();
    const all = this.waiters;
    this.waiters = [];
    for (const w of all) w.reject(new Error(code));
  }

  // A call that never reached the back end counts as "network"; no owner text as "unauthorized".
  private async command(cmd: string, args: Record<string, unknown>): Promise<AccountResult> {
    const owner = this.deps.owner();
    if (!owner) return { ok: false, error: "unauthorized" };
    try {
      return await this.deps.call(cmd, { ...args, owner });
    } catch {
      return { ok: false, error: "network" };
    }
  }

  // ---- reload and merge

  async reloadAndMerge(at: number): Promise<void> {
    const check = () => {
      if (this.deps.generation() !== at) throw new AccountChanged();
    };
    const unlocked = await this.deps.open();
    check();
    if (!unlocked) return;
    const r = await this.command("book_load", {});
    check();
    if (!r.ok) throw new SyncFailure(r as Failure);
    const version = Number(r.version);
    if (!(version > this.expected)) return;
    const remote = isDoc(r.book) ? r.book : emptyDocument();
    const merged = merge(this.base, this.local, remote);
    if (normalise(remote) !== remote || !deepEqual(merged.own_hosts, remote.own_hosts)) this.normalised = true;
    this.local = merged;
    this.expected = version;
    // The merge hands remote's untouched records to the local document as they are: the base keeps
    // its own copy, or the next local edit of such a record would change the base with it and look
    // like no change at the next merge.
    this.base = clone(remote);
    this.announce();
    this.deps.afterMerge?.();
    this.ownHost?.loaded();
  }

  // `refreshBook`, and a "book-changed" event that announces a newer version.
  refresh(): Promise<void> {
    const at = this.deps.generation();
    this.cancelTimer();
    return this.enqueue(async () => {
      const now = Date.now();
      if (this.retryAt > now) {
        if (this.requested > this.saved) this.schedule(this.retryAt - now, at);
        return;
      }
      try {
        await this.reloadAndMerge(at);
      } catch (e) {
        if (!(e instanceof AccountChanged)) this.failureRule(failureOf(e), at);
        throw e;
      }
      await this.attempt(at);
    }) as Promise<void>;
  }

  bookChanged(version: unknown): void {
    if (typeof version !== "number" || !(version > this.expected) || !this.loaded || this.deps.busy?.()) return;
    void this.refresh().catch(() => {});
  }

  // ---- session changes

  // Another session: no edit, save or reload of the old one reaches the new one.
  reset(): void {
    this.cancelTimer();
    const all = this.waiters;
    this.waiters = [];
    for (const w of all) w.reject(new AccountChanged());
    this.chain = Promise.resolve();
    this.loaded = false;
    this.ownHost?.reset();
  }

  forget(): void {
    this.expected = 0;
    this.requested = 0;
    this.saved = 0;
    this.step = 0;
    this.retryAt = 0;
    this.stopped = false;
    this.failure = null;
    this.base = emptyDocument();
    this.local = emptyDocument();
    this.normalised = false;
    this.ownHost?.forget();
  }

  // After a failed account deletion: the owner text still holds (the book is live again), or it
  // does not (forgotten), or no answer yet (asked again with the back-off).
  async recheckOwner(attempt = 0): Promise<void> {
    const at = this.deps.generation();
    const r = await this.command("book_check_owner", {});
    if (this.deps.generation() !== at) return;
    if (r.ok) {
      this.loaded = true;
      this.deps.watch?.();
      this.announce();
      if (this.requested > this.saved && !this.stopped) this.schedule(Math.max(0, this.retryAt - Date.now()), at);
      return;
    }
    if (r.error === "unauthorized") return this.forget();
    await new Promise((res) => setTimeout(res, backoffMs(attempt)));
    return this.recheckOwner(attempt + 1);
  }
}

export class SyncFailure extends Error {
  constructor(readonly answer: Failure) {
    super(String(answer.error));
  }
}

function failureOf(e: unknown): Failure {
  if (e instanceof SyncFailure) return e.answer;
  return { ok: false, error: e instanceof Error ? e.message : "network" };
}

function isDoc(v: unknown): v is Doc {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
