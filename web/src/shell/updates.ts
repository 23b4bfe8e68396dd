// The front end's part of updating: one state machine per main app. It checks at start, every 30
// minutes and when the window is shown again ten minutes after the last check; downloads at once when
// automatic updates are on or the update is mandatory; restarts into a ready update when asked.
export interface UpdateInfo {
  version: string;
  notes_url?: string;
  size_bytes?: number;
  mandatory?: boolean;
}

export type UpdateState =
  | { kind: "checking" }
  // This copy of the program has no updater set up: nothing is checked.
  | { kind: "unset" }
  | { kind: "idle"; checkedAt: number }
  | { kind: "error" }
  | { kind: "available"; update: UpdateInfo }
  | { kind: "downloading"; update: UpdateInfo; received: number; total: number }
  | { kind: "ready"; update: UpdateInfo };

export interface Progress {
  received: number;
  total: number;
}

// What the updater's check throws when this copy of the program has no updater set up.
export class UpdatesNotSetUp extends Error {
  constructor() {
    super("updates are not set up");
  }
}

// The updater as the adapters give it: the real commands or the scenario's.
export interface UpdaterPort {
  check(channel: "beta" | "stable"): Promise<UpdateInfo | null>;
  download(onProgress: (p: Progress) => void): Promise<void>;
  install(): Promise<void>;
}

export interface MachineDeps {
  updater: UpdaterPort;
  now(): number;
  autoUpdate(): boolean;
  channel(): "beta" | "stable";
  // After an install: the toast "updates.restarted" with the new version.
  restarted(version: string): void;
  // A failed install reaches the back end's log only.
  log(message: string): void;
}

export const CHECK_EVERY_MS = 1_800_000;
export const RECHECK_ON_SHOW_MS = 600_000;
export const PROGRESS_EVERY_MS = 100;

export const UPDATE_VERSION = "1.0.59";

export class UpdateMachine {
  state: UpdateState = { kind: "checking" };
  version: string;
  private lastCheckStart = -Infinity;
  private lastShownAt = -Infinity;
  private listeners = new Set<() => void>();

  constructor(
    private readonly deps: MachineDeps,
    version = UPDATE_VERSION,
  ) {
    this.version = version;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(s: UpdateState) {
    this.state = s;
    for (const l of this.listeners) l();
  }

  private busy() {
    return this.state.kind === "downloading" || this.state.kind === "ready";
  }

  // The first check (the state starts as checking).
  start(): Promise<void> {
    return this.run();
  }

  // The person's check: checking, unless a download runs or waits for the restart.
  check(): Promise<void> {
    if (this.busy()) return Promise.resolve();
    this.set({ kind: "checking" });
    return this.run();
  }

  // The 30-minute check.
  periodic(): Promise<void> {
    if (this.busy()) return Promise.resolve();
    return this.run();
  }

  // The window became visible.
  shown(): Promise<void> {
    if (this.deps.now() - this.lastCheckStart < RECHECK_ON_SHOW_MS) return Promise.resolve();
    return this.periodic();
  }

  private async run(): Promise<void> {
    this.lastCheckStart = this.deps.now();
    let found: UpdateInfo | null;
    try {
      found = await this.deps.updater.check(this.deps.channel());
    } catch (e) {
      if (e instanceof UpdatesNotSetUp) this.set({ kind: "unset" });
      else if (this.state.kind === "checking") this.set({ kind: "error" });
      return;
    }
    if (this.busy()) return;  // a download started meanwhile: the answer is dropped
    if (!found) return this.set({ kind: "idle", checkedAt: this.deps.now() });
    if (this.deps.autoUpdate() || found.mandatory) return this.fetch(found);
    this.set({ kind: "available", update: found });
  }

  // Download the available update.
  download(): Promise<void> {
    if (this.state.kind !== "available") return Promise.resolve();
    return this.fetch(this.state.update);
  }

  private async fetch(update: UpdateInfo): Promise<void> {
    if (this.busy()) return;
    const size = update.size_bytes && update.size_bytes > 0 ? update.size_bytes : 0;
    this.set({ kind: "downloading", update, received: 0, total: size });
    let shownReceived = 0;
    this.lastShownAt = -Infinity;
    const onProgress = (p: Progress) => {
      if (this.state.kind !== "downloading" || this.state.update !== update) return;
      const total = Math.max(p.total || size || p.received, p.received);
      if (p.received <= shownReceived) return;
      const now = this.deps.now();
      if (p.received < total && now - this.lastShownAt < PROGRESS_EVERY_MS) return;
      shownReceived = p.received;
      this.lastShownAt = now;
      this.set({ kind: "downloading", update, received: p.received, total });
    };
    try {
      await this.deps.updater.download(onProgress);
    } catch {
      return this.set({ kind: "error" });
    }
    this.set({ kind: "ready", update });
  }

  // Install the ready update and restart into it.
  async restart(): Promise<void> {
    if (this.state.kind !== "ready") return;
    const update = this.state.update;
    try {
      await this.deps.updater.install();
    } catch (e) {
      this.deps.log(`unhandled: ${e instanceof Error ? e.stack ?? e.message : String(e)}`);
      return;
    }
    this.version = update.version;
    this.set({ kind: "idle", checkedAt: this.deps.now() });
    this.deps.restarted(update.version);
  }
}

// What "seen-version" says at start: the toast and the opened what's new after an update.
export function justUpdated(seen: unknown, version: string): boolean {
  return typeof seen === "string" && seen !== "" && seen !== version;
}

// "updates.mb": bytes in megabytes with one decimal in the formatting locale.
export function megabytes(bytes: number, locale: string): string {
  return new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(bytes / 1_000_000);
}

export function percent(received: number, total: number): number {
  return Math.round((100 * received) / Math.max(total, received, 1));
}

// The update banner: shown for an available or ready update unless dismissed (a mandatory one cannot
// be); nothing while a download runs.
export function updateBanner(
  s: UpdateState,
  dismissed: boolean,
): null | { kind: "available" | "ready"; version: string; mandatory: boolean } {
  if (s.kind !== "available" && s.kind !== "ready") return null;
  const mandatory = !!s.update.mandatory;
  if (!mandatory && dismissed) return null;
  return { kind: s.kind, version: s.update.version, mandatory };
}
