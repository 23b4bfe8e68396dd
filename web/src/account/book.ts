// The address book's keys as the front end sees them: the shared open sequence (open, status, set-up
// or a new recovery key as needed, load), recovery with the code the person saved, and the recovery
// key that waits to be shown once. Every book command carries the owner text that the open handed
// out; an answer that arrives after the account changed is thrown away.
import { AccountChanged, type AccountResult } from "./types";

export type BookState =
  | { state: "absent" }
  | { state: "locked"; code: string; recovery: boolean }
  | { state: "unlocked"; recovery: boolean; version: number; book: unknown };

export interface BookOps {
  // The opened book (run once, reused until it fails or the account changes).
  state(): Promise<BookState>;
  // Counts the opens: a query keyed by it is fetched again after the book was opened anew.
  generation(): number;
  // Forgets the opened book so the next access opens it again.
  forget(): void;
  // The owner text of the opened book, null while none is held.
  owner(): string | null;
  recover(key: string): Promise<AccountResult>;
  newRecovery(): Promise<AccountResult>;
  recoveryKey(): Promise<string | null>;
  recoveryKeySaved(key: string): Promise<void>;
}

// A failed book command: the error carries the command's answer.
export class BookError extends Error {
  constructor(readonly answer: AccountResult) {
    super(String(answer.error ?? "failed"));
  }
}

export interface BookDeps {
  call(cmd: string, args?: Record<string, unknown>): Promise<AccountResult>;
  configured(): Promise<boolean>;
  // The adaptor's account generation: it moves with every session-changing operation.
  accountGeneration(): number;
  fallback?: Partial<BookOps>;
}

const UNAUTHORIZED: AccountResult = { ok: false, error: "unauthorized" };

interface Opened {
  owner: string | null;
  state: BookState;
  at: number;
}

export function bookAdaptor(deps: BookDeps): BookOps {
  let opening: Promise<Opened> | null = null;
  let opened: Opened | null = null;
  let openedAt = -1;
  let generation = 0;

  const forget = () => {
    opening = null;
    opened = null;
  };

  async function runOpen(): Promise<Opened> {
    const at = deps.accountGeneration();
    const check = () => {
      if (deps.accountGeneration() !== at) throw new AccountChanged();
    };
    const must = async (cmd: string, args?: Record<string, unknown>) => {
      const r = await deps.call(cmd, args);
      check();
      if (!r.ok) throw new BookError(r);
      return r;
    };
    const o = await must("book_open");
    if (typeof o.owner !== "string" || o.owner === "") throw new Error("missing native book owner");
    const owner = o.owner;
    if (o.me == null) return { owner, state: { state: "absent" }, at };
    const s = await must("book_status", { owner });
    if (s.state === "locked") return { owner, state: { state: "locked", code: String(s.code ?? ""), recovery: s.recovery === true }, at };
    if (s.state === "setup") await must("book_setup", { owner });
    else if (s.recovery !== true) await must("book_new_recovery", { owner });
    const l = await must("book_load", { owner });
    return { owner, state: { state: "unlocked", recovery: true, version: Number(l.version ?? 0), book: l.book ?? null }, at };
  }

  function open(): Promise<Opened> {
    if (opening && openedAt === deps.accountGeneration()) return opening;
    openedAt = deps.accountGeneration();
    const p = runOpen().then(
      (o) => {
        if (opening === p) {
          opened = o;
          generation++;
        }
        return o;
      },
      (e: unknown) => {
        // A failed open is forgotten: the next access runs it again.
        if (opening === p) forget();
        throw e;
      },
    );
    opening = p;
    return p;
  }

  // One book command under the opened owner; "unauthorized" for the same owner and account means
  // the opened book no longer holds, so it is opened again next time.
  async function withOwner(cmd: string, o: Opened, args: Record<string, unknown> = {}): Promise<AccountResult> {
    if (!o.owner) return { ...UNAUTHORIZED };
    const r = await deps.call(cmd, { ...args, owner: o.owner });
    if (deps.accountGeneration() !== o.at) throw new AccountChanged();
    if (!r.ok && r.error === "unauthorized" && opened === o) forget();
    return r;
  }

  const fb = deps.fallback ?? {};
  const native: BookOps = {
    state: async () => (await open()).state,
    generation: () => generation,
    forget,
    owner: () => opened?.owner ?? null,
    async recover(key) {
      const o = await open();
      const r = await withOwner("book_recover", o, { key });
      if (r.ok) forget();
      return r;
    },
    async newRecovery() {
      const o = await open();
      const r = await withOwner("book_new_recovery", o);
      return r.ok ? { ok: true } : r;
    },
    async recoveryKey() {
      const o = await open();
      if (o.state.state !== "unlocked") return null;
      const r = await withOwner("book_recovery_key", o);
      if (!r.ok) throw new BookError(r);
      const k = r.recoveryKey;
      if (k !== null && typeof k !== "string") throw new Error("invalid recovery handoff");
      return k;
    },
    async recoveryKeySaved(key) {
      const o = opened;
      if (!key || !o || o.state.state !== "unlocked") throw new Error("missing recovery generation");
      const r = await withOwner("book_recovery_key_saved", o, { key });
      if (!r.ok) throw new BookError(r);
    },
  };

  // Without an account service every operation is the offline demonstration's.
  const pick = <K extends keyof BookOps>(k: K): BookOps[K] => {
    const f = fb[k];
    const n = native[k];
    if (!f || k === "generation" || k === "forget" || k === "owner") return n;
    return (async (...a: unknown[]) =>
      (await deps.configured()) ? (n as (...x: unknown[]) => unknown)(...a) : (f as (...x: unknown[]) => unknown)(...a)) as BookOps[K];
  };
  return {
    state: pick("state"),
    generation: native.generation,
    forget,
    owner: native.owner,
    recover: pick("recover"),
    newRecovery: pick("newRecovery"),
    recoveryKey: pick("recoveryKey"),
    recoveryKeySaved: pick("recoveryKeySaved"),
  };
}

export interface BookView {
  book: BookState | null;
  status: "loading" | "failed" | "ok";
  // The recovery key waiting to be shown, null when there is none; a failed read keeps the dialog
  // up with its retry.
  recoveryKey: string | null;
  recoveryFailed: boolean;
}

// The book as the screens share it: read once, read again after anything that changes it. A newer
// read voids a running one.
export class BookQuery {
  private view: BookView = { book: null, status: "loading", recoveryKey: null, recoveryFailed: false };
  private listeners = new Set<() => void>();
  private ticket = 0;

  constructor(private readonly ops: BookOps) {}
  get = (): BookView => this.view;
  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  private set(patch: Partial<BookView>) {
    this.view = { ...this.view, ...patch };
    for (const l of this.listeners) l();
  }
  async fetch(): Promise<void> {
    const mine = ++this.ticket;
    let book: BookState;
    try {
      book = await this.ops.state();
    } catch {
      if (mine === this.ticket) this.set({ status: "failed" });
      return;
    }
    if (mine !== this.ticket) return;
    this.set({ book, status: "ok" });
    await this.fetchRecoveryKey(mine);
  }
  // The recovery key is asked for only while the book is open; no retries, no old answer kept.
  async fetchRecoveryKey(mine = this.ticket): Promise<void> {
    if (this.view.book?.state !== "unlocked") return this.set({ recoveryKey: null, recoveryFailed: false });
    try {
      const key = await this.ops.recoveryKey();
      if (mine === this.ticket) this.set({ recoveryKey: key, recoveryFailed: false });
    } catch {
      if (mine === this.ticket) this.set({ recoveryKey: null, recoveryFailed: true });
    }
  }
  // The shown key is saved: it goes away at once and the key is asked for again.
  async saved(key: string): Promise<void> {
    await this.ops.recoveryKeySaved(key);
    this.set({ recoveryKey: null, recoveryFailed: false });
    await this.fetchRecoveryKey();
  }
}
