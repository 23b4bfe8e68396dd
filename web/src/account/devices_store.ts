// One window's cached device lists: loaded only while the address book is open here, reloaded every
// 15 s, on the back end's "devices-changed" and after every answer or removal. A list that cannot be
// had, because the book's state or the list itself failed or keeps the page waiting, is a failure the
// page shows (with "Try again") while nothing is cached, never an endless placeholder.
import { debugLog } from "../shell/bridge";
import type { AccountOps } from "./adaptor";
import { answerOutcome, devicesFrom, type DeviceInfo, type Outcome, type PendingRequest } from "./activity";

export interface DevicesState {
  // The address book's state on this device; null until known (or when it cannot be read).
  book: string | null;
  // null until a list loaded.
  devices: DeviceInfo[] | null;
  // Why the last load failed ("book-state" when the book's state could not be read, "slow" while a
  // load runs past SLOW_MS with nothing cached, else the list's error kind); null after a success.
  failed: string | null;
  // Ids on which an answer or a removal is under way: not shown meanwhile.
  dropped: ReadonlySet<string>;
}

export const DEVICES_CHANGED = "tervane-devices-changed";
const RELOAD_MS = 15_000;
// How long a first load may keep the page on its placeholders before the page says it failed (the
// load goes on, and a list that comes after all replaces the message).
export const SLOW_MS = 8_000;

export interface DevicesDeps {
  account: AccountOps;
  // The back end's events ("devices-changed"); none outside the shell.
  listen(event: string, handler: () => void): () => void;
  // Tells the window's other lists that the devices changed.
  changed(): void;
}

const statusesOf = (list: readonly DeviceInfo[]) => list.map((d) => `${d.id}:${d.status}`).sort().join(" ");

export class DevicesStore {
  private state: DevicesState = { book: null, devices: null, failed: null, dropped: new Set() };
  private listeners = new Set<() => void>();
  private stop: (() => void) | null = null;
  private running: Promise<void> | null = null;
  // Requests closed without an answer, and those that already raised a system notification.
  readonly setAside = new Set<string>();
  readonly notified = new Set<string>();

  constructor(private readonly deps: DevicesDeps) {}

  get = () => this.state;
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    if (this.listeners.size === 1) this.start();
    return () => {
      this.listeners.delete(l);
      if (this.listeners.size === 0) this.stop?.();
    };
  };
  private set(patch: Partial<DevicesState>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }
  private start() {
    void this.refresh();
    const timer = setInterval(() => void this.refresh(), RELOAD_MS);
    const off = this.deps.listen("devices-changed", () => {
      void this.load();
      this.deps.changed();
    });
    this.stop = () => {
      clearInterval(timer);
      off();
      this.stop = null;
    };
  }
  // A load unless one is under way already, whose answer is as fresh (the page's opening, the timer,
  // "Try again"). Asked by the person (`asked`) with nothing cached, the page shows its placeholders
  // again meanwhile rather than the last failure.
  refresh(asked = false): Promise<void> {
    if (asked && this.running && this.state.devices === null && this.state.failed !== null) {
      this.set({ failed: null });
      const slow = this.slowWatch();
      void this.running.finally(slow);
    }
    return (this.running ??= this.load().finally(() => (this.running = null)));
  }
  // While nothing is cached, a load that takes longer than SLOW_MS is said to have failed; gives the
  // end of the watch.
  private slowWatch(): () => void {
    if (this.state.devices !== null) return () => {};
    const timer = setTimeout(() => {
      if (this.state.devices === null && this.state.failed === null) this.set({ failed: "slow" });
    }, SLOW_MS);
    return () => clearTimeout(timer);
  }
  // A failed list keeps what was cached.
  async load(): Promise<void> {
    const slow = this.slowWatch();
    try {
      const book = await this.deps.account.devices.bookState().catch(() => null);
      if (book === null) return this.set({ book, failed: "book-state" });
      if (book !== "unlocked") return this.set({ book, devices: [], failed: null });
      try {
        const before = this.state.devices;
        const devices = devicesFrom(await this.deps.account.devices.list());
        this.set({ book, devices, failed: null });
        // A device that came, went or was approved (here, elsewhere, or seen by the timer only): the
        // window's other lists that count the devices are told.
        if (before !== null && statusesOf(before) !== statusesOf(devices)) this.deps.changed();
      } catch (e) {
        this.set({ book, failed: e instanceof Error ? e.message : String(e) });
      }
    } finally {
      slow();
    }
  }
  private drop(id: string, on: boolean) {
    const dropped = new Set(this.state.dropped);
    if (on) dropped.add(id);
    else dropped.delete(id);
    this.set({ dropped });
  }
  // Answers a request: out of the lists at once, back through the reload when it is still pending.
  async answer(req: PendingRequest, approve: boolean, onPage: boolean): Promise<Outcome> {
    this.drop(req.id, true);
    let r = null;
    try {
      r = approve ? await this.deps.account.devices.approve(req.id, req.code) : await this.deps.account.devices.deny(req.id);
    } catch (e) {
      debugLog(`devices: the answer was not sent: ${String(e)}`);
    }
    await this.load();
    this.drop(req.id, false);
    return answerOutcome(approve, r, onPage);
  }
  // "removed", "pending" when this computer may not remove devices yet (it holds no book key), else "failed".
  async remove(id: string): Promise<"removed" | "pending" | "failed"> {
    this.drop(id, true);
    let ok: "removed" | "pending" | "failed" = "failed";
    try {
      const r = await this.deps.account.devices.remove(id);
      ok = r.ok ? "removed" : r.error === "device-pending" ? "pending" : "failed";
    } catch (e) {
      debugLog(`devices: the removal failed: ${String(e)}`);
    }
    await this.load();
    this.drop(id, false);
    this.deps.changed();
    return ok;
  }
}
