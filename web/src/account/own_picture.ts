// This computer publishes its own desktop wallpaper as the picture of its own entry in the book: read,
// fitted, and uploaded when the book names another picture, at most once in 10 minutes for the same
// own-host record, and never over a picture another device set since this one sent its own.
import { validOwnHost, type Doc } from "./merge";
import type { OwnHostState } from "./own_host";
import { dataUrlHash, fitDataUrl, type Redraw } from "./pictures";

export const OWN_PICTURE_KEY = "tervane.wallpaper.own.v2";
export const OWN_PICTURE_PAUSE_MS = 600000;
export const OWN_PICTURE_TICK_MS = 60000;

export interface OwnContext {
  account: string;
  generation: number;
  hostKey: string;
  computerId: string;
  revision: number;
  inBook: string | null;
}

interface Sent {
  account: string;
  generation: number;
  hostKey: string;
  computerId: string;
  revision: number;
  hash: string;
  at: number;
}

export type OwnOutcome = "cancelled" | "later" | "none" | "same" | "theirs" | "sent";

export interface OwnDeps {
  // Computed fresh each time; none while any condition for a sync is missing.
  context(): OwnContext | null;
  // The wallpaper as a data URL, or null (a rejected read counts as null).
  wallpaper(): Promise<string | null>;
  redraw: Redraw;
  // The upload of the fitted picture; `stillCurrent` tells whether the context still holds.
  put(computerId: string, url: string, stillCurrent: () => boolean): Promise<unknown>;
  bookGeneration(): number;
  // The computer's `wallpaper` after the computer list was read again.
  reloadWallpaper(computerId: string): Promise<string | null>;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
}

const same = (a: Pick<OwnContext, "account" | "generation" | "hostKey" | "computerId" | "revision">, b: typeof a) =>
  a.account === b.account &&
  a.generation === b.generation &&
  a.hostKey === b.hostKey &&
  a.computerId === b.computerId &&
  a.revision === b.revision;

const keyOf = (x: OwnContext) => JSON.stringify([x.account, x.generation, x.hostKey, x.computerId, x.revision]);

function readStored(storage: OwnDeps["storage"]): Sent | null {
  try {
    const v = JSON.parse(storage?.getItem(OWN_PICTURE_KEY) ?? "null") as Partial<Sent> | null;
    if (!v || typeof v !== "object") return null;
    const texts = [v.account, v.hostKey, v.computerId, v.hash].every((t) => typeof t === "string");
    const numbers =
      Number.isSafeInteger(v.generation) &&
      Number.isSafeInteger(v.revision) &&
      (v.revision as number) >= 0 &&
      Number.isFinite(v.at) &&
      (v.at as number) >= 0;
    return texts && numbers ? (v as Sent) : null;
  } catch {
    return null; // storage that cannot be read is empty
  }
}

export class OwnPicture {
  private running = false;
  private memory: Sent | null = null;
  // Contexts for which this front end sent or confirmed a picture.
  private known = new Set<string>();

  constructor(private readonly deps: OwnDeps) {}

  private store(s: Sent) {
    this.memory = s;
    try {
      this.deps.storage?.setItem(OWN_PICTURE_KEY, JSON.stringify(s));
    } catch {
      // storage that cannot be written keeps the memory copy only
    }
  }

  async step(signal: AbortSignal): Promise<OwnOutcome> {
    if (this.running) return "later";
    this.running = true;
    try {
      return await this.run(signal);
    } finally {
      this.running = false;
    }
  }

  private async run(signal: AbortSignal): Promise<OwnOutcome> {
    const X = this.deps.context();
    if (!X || signal.aborted) return "cancelled";
    const holds = () => {
      const now = this.deps.context();
      return !!now && same(now, X) && !signal.aborted;
    };
    try {
      const raw = await this.deps.wallpaper().catch(() => null);
      if (!holds()) return "cancelled";
      if (raw === null) return "none";
      const fitted = await fitDataUrl(raw, this.deps.redraw);
      if (!holds()) return "cancelled";
      const H = await dataUrlHash(fitted);
      if (!holds()) return "cancelled";
      const candidate = this.memory ?? readStored(this.deps.storage);
      const S = candidate && same(candidate, X) ? candidate : null;
      const M = this.known.has(keyOf(X));
      const inBook = this.deps.context()?.inBook ?? X.inBook;
      if (H === inBook) {
        this.store({ ...pick(X), hash: H, at: S?.at ?? 0 });
        this.known.add(keyOf(X));
        return "same";
      }
      if (inBook !== null && M && S?.hash === H) return "theirs";
      if (S && S.at > 0 && Date.now() - S.at < OWN_PICTURE_PAUSE_MS) return "later";
      const gen = this.deps.bookGeneration();
      await this.deps.put(X.computerId, fitted, holds);
      const done = this.deps.bookGeneration() === gen && (await this.deps.reloadWallpaper(X.computerId)) === H;
      if (!holds()) return "cancelled";
      if (!done) return "later";
      this.store({ ...pick(X), hash: H, at: Date.now() });
      this.known.add(keyOf(X));
      return "sent";
    } catch {
      return holds() ? "later" : "cancelled";
    }
  }
}

const pick = (x: OwnContext) => ({
  account: x.account,
  generation: x.generation,
  hostKey: x.hostKey,
  computerId: x.computerId,
  revision: x.revision,
});

// ---- when a step runs

export interface ContextInputs {
  // The signed-in e-mail, null when signed out.
  email: string | null;
  unlocked: boolean;
  // This computer's host key, null while unknown.
  hostKey: string | null;
  // The adaptor's book generation, and whether it is still the current one.
  generation: number | null;
  current: boolean;
  ownHost: OwnHostState;
  book: Doc;
}

// The context of a step, or null while any condition for one is missing.
export function ownContext(i: ContextInputs): OwnContext | null {
  if (!i.email || !i.unlocked || !i.hostKey || i.generation === null || !i.current) return null;
  if (i.ownHost.state !== "synced") return null;
  const key = i.hostKey.toLowerCase();
  const hosts = i.book.own_hosts;
  const rec = typeof hosts === "object" && hosts !== null ? (hosts as Record<string, unknown>)[key] : undefined;
  if (!validOwnHost(rec) || rec.excluded) return null;
  const computers = Array.isArray(i.book.computers) ? (i.book.computers as Record<string, unknown>[]) : [];
  const c = computers.find((x) => typeof x === "object" && x !== null && x.id === rec.computer_id);
  if (!c) return null;
  return {
    account: i.email.trim().toLowerCase(),
    generation: i.generation,
    hostKey: key,
    computerId: rec.computer_id,
    revision: rec.revision,
    inBook: typeof c.wallpaper === "string" ? c.wallpaper : null,
  };
}

export interface ScheduleDeps {
  step(signal: AbortSignal): Promise<OwnOutcome>;
  // The inputs a step depends on as one text (book generation, e-mail, book state, host key, the
  // computer list, the own-host state); null when no step could find a context, which stops the
  // schedule until they change.
  inputs(): string | null;
  // After "sent": the front end reads its computer list again.
  sent(): void;
}

// A step when the main window starts, whenever the inputs change (which aborts the step of the old
// inputs), and every 60 s; stopped on a sign-out and on every session-changing call.
export class OwnPictureSchedule {
  private running: AbortController | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private last: string | null = null;
  private started = false;

  constructor(private readonly deps: ScheduleDeps) {}

  start(): void {
    this.started = true;
    this.restart(this.deps.inputs());
  }

  // Something a step reads may have changed: a new schedule when the inputs did.
  poke(): void {
    if (!this.started) return;
    const now = this.deps.inputs();
    if (now !== this.last) this.restart(now);
  }

  // Aborts the running step and the timer; a later change of inputs starts it again.
  stop(): void {
    this.halt();
    this.last = null;
  }

  private halt() {
    this.running?.abort();
    this.running = null;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private restart(inputs: string | null) {
    this.halt();
    this.last = inputs;
    if (inputs === null) return;
    const ctl = new AbortController();
    this.running = ctl;
    const tick = () => {
      if (ctl.signal.aborted) return;
      void this.deps.step(ctl.signal).then(
        (o) => {
          if (o === "sent" && !ctl.signal.aborted) this.deps.sent();
        },
        () => {},
      );
    };
    tick();
    this.timer = setInterval(tick, OWN_PICTURE_TICK_MS);
  }
}
