// This computer as an entry of the account's own address book. The back end binds the running host to
// the signed-in owner (`book_own_host_binding`) and answers what the account's other devices need to
// reach it; the book's own-host record for this host key, its computer and its pair are kept in step
// with that answer after every load and merge, and the record's revision grows with every change so
// the merge on the other devices lets this computer's view win. A record the person excluded stays
// excluded until it is restored on purpose.
import { AccountChanged, type AccountResult } from "./types";
import {
  combineAccessFacts,
  deepEqual,
  idsTied,
  nextRevision,
  validAccessFacts,
  validOwnHost,
  type Doc,
  type OwnHostRecord,
} from "./merge";
import { backoffMs, RETRYABLE, type BookSync, type Failure, type OwnHostHooks } from "./sync";

export type OwnHostState =
  | { state: "idle" }
  // While a change of this computer's record is saved: its card's id once the record is planned.
  | { state: "pending"; computer_id?: string }
  | { state: "unavailable" }
  | { state: "synced" | "excluded"; computer_id: string; revision: number }
  | { state: "error"; phase: "binding" | "save" | "record"; error: string; retryAt?: number };

export interface OwnHostBinding {
  account_id: string;
  host_key: string;
  secret: string;
  name: string;
  platform: string;
  incoming_mode?: string;
  access_facts?: unknown;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const HEX64 = /^[0-9a-fA-F]{64}$/;

function validBinding(b: unknown): b is OwnHostBinding {
  return (
    isObj(b) &&
    typeof b.host_key === "string" &&
    HEX64.test(b.host_key) &&
    typeof b.secret === "string" &&
    b.secret !== "" &&
    !b.secret.includes(".") &&
    typeof b.name === "string" &&
    typeof b.platform === "string" &&
    (b.incoming_mode === undefined || typeof b.incoming_mode === "string")
  );
}

// For every own host whose access facts the book holds: their revision, plus one when conflicted. The
// host then never accepts an older policy than the one the account has seen.
export function accessFloors(doc: Doc): Record<string, number> {
  const out: Record<string, number> = {};
  const hosts = isObj(doc.own_hosts) ? doc.own_hosts : {};
  for (const k of Object.keys(hosts)) {
    const rec = hosts[k];
    if (!/^[0-9a-f]{64}$/.test(k) || !validOwnHost(rec) || !validAccessFacts(rec.access_facts)) continue;
    const f = rec.access_facts;
    out[k] = (f.revision as number) + (f.conflicted === true ? 1 : 0);
  }
  return out;
}

export type OwnHostPlan =
  | { kind: "excluded"; record: OwnHostRecord }
  | { kind: "same"; record: OwnHostRecord }
  | { kind: "changed"; record: OwnHostRecord; doc: Doc };

const computersOf = (d: Doc): Obj[] => (Array.isArray(d.computers) ? (d.computers as Obj[]) : []);

// What the book should hold for this computer given the binding: nothing new, an excluded record left
// alone (unless `restore`), or the changed document with the record's revision one higher. Throws
// "damaged own-host revision" when the revision cannot grow.
export function ownHostPlan(doc: Doc, b: OwnHostBinding, restore: boolean, newId: () => string): OwnHostPlan {
  const K = b.host_key.toLowerCase();
  const hosts = isObj(doc.own_hosts) ? doc.own_hosts : {};
  const rec = hosts[K];
  const valid = validOwnHost(rec);
  if (valid && rec.excluded && !restore) return { kind: "excluded", record: rec };
  const computers = computersOf(doc);
  const pairs = isObj(doc.pairs) ? doc.pairs : {};
  const tied = [...idsTied(doc, K)];
  const cid = valid
    ? rec.computer_id
    : (tied.find((id) => computers.some((c) => c.id === id)) ?? tied[0] ?? newId());
  const existing = computers.find((c) => c.id === cid);
  const computer: Obj = { ...(existing ?? { id: cid }), name: b.name, platform: b.platform };
  if (b.incoming_mode !== undefined) computer.incoming_mode = b.incoming_mode;
  const pair = `${b.secret}.${K}`;
  const wanted: Obj = { ...(isObj(rec) ? rec : {}), computer_id: cid, excluded: false, revision: valid ? rec.revision : 0 };
  const facts = combineAccessFacts([valid ? rec.access_facts : undefined, b.access_facts]);
  if (facts !== undefined) wanted.access_facts = facts;
  const others = new Set(tied.filter((id) => id !== cid));
  const same =
    valid && deepEqual(wanted, rec) && deepEqual(existing, computer) && pairs[cid] === pair && others.size === 0;
  if (same) return { kind: "same", record: rec };
  wanted.revision = nextRevision(valid ? rec.revision : 0);
  const out = structuredClone(doc);
  // Other entries of this host (added by hand, or left by an older binding) give way to this one.
  const keep = (o: unknown) => {
    if (!isObj(o)) return {};
    const kept: Obj = {};
    for (const k of Object.keys(o)) if (!others.has(k)) kept[k] = o[k];
    return kept;
  };
  const list = computersOf(out).filter((c) => !others.has(c.id as string));
  const at = list.findIndex((c) => c.id === cid);
  if (at >= 0) list[at] = computer;
  else list.push(computer);
  out.computers = list;
  out.pairs = { ...keep(out.pairs), [cid]: pair };
  if (isObj(out.passwords)) out.passwords = keep(out.passwords);
  out.own_hosts = { ...hosts, [K]: wanted };
  return { kind: "changed", record: wanted as OwnHostRecord, doc: out };
}

export interface OwnHostDeps {
  sync: BookSync;
  // A book command under the opened owner text (the owner is added there).
  call(cmd: string, args: Record<string, unknown>): Promise<AccountResult>;
  generation(): number;
  newId?(): string;
}

// Changing rounds in a row without a load or a merge between them before the record counts as unsettled.
const MAX_ROUNDS = 3;

export class OwnHostSync implements OwnHostHooks {
  state: OwnHostState = { state: "idle" };
  // This computer's host key, as the last binding named it.
  hostKey: string | null = null;
  private wait: number | null = null;
  private listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  private rounds = 0;

  constructor(private readonly deps: OwnHostDeps) {
    deps.sync.ownHost = this;
  }

  onChange(l: () => void): () => void {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }

  private set(s: OwnHostState) {
    if (deepEqual(s, this.state)) return;
    this.state = s;
    for (const l of [...this.listeners]) l();
  }

  // The valid own-host record of this computer in the local book, or null.
  record(): OwnHostRecord | null {
    const hosts = this.deps.sync.local.own_hosts;
    const rec = this.hostKey && isObj(hosts) ? hosts[this.hostKey] : undefined;
    return validOwnHost(rec) ? rec : null;
  }

  // ---- the queue's hooks

  loaded(): void {
    this.rounds = 0;
    this.later(0);
  }

  saved(n: number): void {
    if (this.wait === null || this.wait > n) return;
    this.wait = null;
    this.set(this.state.state === "pending" ? this.state : { state: "pending" });
    // Looked at again once stored: nothing left to change makes it "synced".
    this.later(0);
  }

  failed(f: Failure, saved: number): void {
    if (this.wait === null || this.wait <= saved) return;
    const after = typeof f.retryAfterS === "number" && f.retryAfterS > 0 ? f.retryAfterS : 0;
    this.set({
      state: "error",
      phase: "save",
      error: String(f.error),
      ...(after ? { retryAt: Date.now() + after * 1000 } : {}),
    });
  }

  reset(): void {
    this.cancel();
    this.wait = null;
  }

  forget(): void {
    this.reset();
    this.hostKey = null;
    this.failures = 0;
    this.rounds = 0;
    this.set({ state: "idle" });
  }

  // ---- reconciliation

  private cancel() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private later(delay: number, restore = false) {
    const at = this.deps.generation();
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.reconcile(restore, at).catch(() => {});
    }, delay);
  }

  // One reconciliation step on the book's operation chain; a change is saved by the queue, whose
  // hooks above carry the state on. `restore` brings an excluded record of this computer back.
  reconcile(restore = false, at = this.deps.generation()): Promise<void> {
    return this.deps.sync.enqueue(() => this.step(restore, at)) as Promise<void>;
  }

  private async step(restore: boolean, at: number): Promise<void> {
    const { sync } = this.deps;
    const check = () => {
      if (this.deps.generation() !== at) throw new AccountChanged();
    };
    check();
    const unlocked = await sync.openBook();
    check();
    if (!unlocked) return this.set({ state: "idle" });
    let r: AccountResult;
    try {
      r = await this.deps.call("book_own_host_binding", { access_floors: accessFloors(sync.local) });
    } catch {
      r = { ok: false, error: "network" };
    }
    check();
    if (!r.ok) return this.bindingFailed(r as Failure);
    if (r.binding === null || r.binding === undefined) {
      this.failures = 0;
      this.saveNormalised();
      return this.set({ state: "unavailable" });
    }
    if (!validBinding(r.binding)) return this.bindingFailed({ ok: false, error: "invalid-owner-binding" });
    this.failures = 0;
    this.hostKey = r.binding.host_key.toLowerCase();
    let plan: OwnHostPlan;
    try {
      plan = ownHostPlan(sync.local, r.binding, restore, this.deps.newId ?? (() => crypto.randomUUID()));
    } catch (e) {
      return this.set({ state: "error", phase: "record", error: e instanceof Error ? e.message : String(e) });
    }
    const { computer_id, revision } = plan.record;
    if (plan.kind !== "changed") {
      this.saveNormalised();
      return this.set({ state: plan.kind === "excluded" ? "excluded" : "synced", computer_id, revision });
    }
    if (++this.rounds > MAX_ROUNDS) return this.set({ state: "error", phase: "record", error: "unsettled" });
    sync.importBook(plan.doc);
    sync.normalised = false;
    // The book shows the card from now on: it is known as this computer's while the change is saved.
    this.set({ state: "pending", computer_id });
    const saved = sync.markChanged();
    this.wait = sync.requested;
    saved.catch(() => {
      // a stopped queue or another session: the state says so or is reset
    });
  }

  // A book whose load had to be cleaned is saved by the next reconciliation that completes.
  private saveNormalised() {
    if (!this.deps.sync.normalised) return;
    this.deps.sync.normalised = false;
    this.deps.sync.markChanged().catch(() => {});
  }

  private bindingFailed(f: Failure) {
    const code = String(f.error);
    const after = typeof f.retryAfterS === "number" && f.retryAfterS > 0 ? f.retryAfterS * 1000 : 0;
    this.set({ state: "error", phase: "binding", error: code, ...(after ? { retryAt: Date.now() + after } : {}) });
    if (!RETRYABLE.includes(code)) return;
    this.later(Math.max(backoffMs(this.failures), after));
    this.failures++;
  }
}
