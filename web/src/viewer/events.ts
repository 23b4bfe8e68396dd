// A session's control events as the person meets them: the tab's state, toasts for files, transfers,
// Ctrl+Alt+Del, idle warnings, elevated windows and the mouse, and pairing secrets kept in the
// address book. "@host" names this computer's host side.
import type { Args } from "../i18n/format";
import type { ToastText } from "../shell/toasts";
import { groupDigits, targetName, type Target } from "./address";
import type { BookComputer, ViewerBook } from "./book";
import { isOlder, olderCopy, parseControl, sizeText, type DropResult, type FilesOffer, type PairValue, type TransferUpdate } from "./control";
import { connectedToastKey, type Session, type SessionsList } from "./sessions";
import { HOST_ID } from "./ended";

export const CAD_NO_ANSWER_MS = 5_000;
export const SEND_SHOW_AFTER_MS = 1_500;
export const SEND_STALL_MS = 20_000;
export const PAIR_RETRIES_S = [2, 5, 15, 30, 60, 120, 300];

export interface KeyedToast extends ToastText {
  key: string;
}

export interface EventsDeps {
  list(): SessionsList;
  update(id: string, change: Partial<Session>): void;
  show(t: KeyedToast): void;
  close(key: string): void;
  t(key: string, args?: Args): string;
  locale: string;
  book: ViewerBook;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // The current host session's viewer (device or name), for "@host".
  hostViewer(): string;
  appVersion: string;
  // This computer's system: the offer's hint names its way of pasting.
  localOs: "windows" | "mac" | "linux";
  now(): number;
}

interface Running {
  sid: string;
  key: string;
  t: TransferUpdate;
  samples: { at: number; got: number }[];
  shown: boolean;
  showTimer: ReturnType<typeof setTimeout> | null;
  stallTimer: ReturnType<typeof setTimeout> | null;
}

// The rate in bytes a second over the samples of the last 3 s, when they span at least 500 ms.
export function transferRate(samples: readonly { at: number; got: number }[], now: number): number | null {
  const recent = samples.filter((s) => now - s.at <= 3_000);
  if (recent.length < 2) return null;
  const first = recent[0]!;
  const last = recent[recent.length - 1]!;
  const span = last.at - first.at;
  return span >= 500 ? ((last.got - first.got) * 1000) / span : null;
}

export class SessionEvents {
  private running = new Map<string, Running>();
  private copies = new Map<string, number>();
  private cancelledSends = new Set<string>();
  private mouseHeldShown = new Set<string>();
  private cadTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private pendingPairs = new Map<string, PairValue | null>();
  private pairRuns = new Map<string, number>();

  constructor(private readonly d: EventsDeps) {}

  private session(id: string): Session | undefined {
    return this.d.list().sessions.find((s) => s.id === id);
  }

  private nameOf(id: string): string | null {
    if (id === HOST_ID) return this.d.hostViewer();
    const s = this.session(id);
    return s ? targetName(s.target) : null;
  }

  // One "engine-session-control" event; anything that does not parse or names no open session is
  // ignored.
  handle(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const { id, key, value } = payload as { id?: unknown; key?: unknown; value?: unknown };
    if (typeof id !== "string" || typeof key !== "string") return;
    const c = parseControl(key, value);
    if (!c) return;
    if (c.key === "pair" && id !== HOST_ID && !this.session(id)) {
      this.pendingPairs.set(id, c.value);
      return;
    }
    const name = this.nameOf(id);
    if (name === null) return;
    const s = this.session(id);
    const t = this.d.t;
    switch (c.key) {
      case "files":
        return this.offer(id, name, c.value);
      case "transfer":
        return this.transfer(id, name, c.value);
      case "dropped":
        return this.dropped(id, name, c.value);
      case "ctrl-alt-del": {
        this.clearCad(id);
        if (c.value === "sent") this.d.show({ key: `${id}|cad`, title: t("viewer.cad.sent", { name }) });
        else
          this.d.show({
            key: `${id}|cad`,
            title: t("viewer.cad.failed"),
            description: t(c.value === "off" ? "viewer.cad.failed.off" : "viewer.cad.failed.cannot", { name }),
          });
        return;
      }
      case "idle":
        if (c.value > 0)
          this.d.show({
            key: `${id}|idle`,
            title: t("viewer.idle", { name }),
            description: t("viewer.idle.body", { seconds: c.value }),
            action: t("viewer.idle.continue"),
            onAction: () => void this.d.invoke("engine_control", { id, key: "active", value: "1" }).catch(() => {}),
            timeout: 0,
          });
        return;
      case "elevated":
        if (c.value.on)
          this.d.show({
            key: `${id}|elevated`,
            title: t("viewer.elevated", { name }),
            description: c.value.window ? t("viewer.elevated.body", { window: c.value.window }) : t("viewer.elevated.bodyUnnamed"),
            timeout: 0,
          });
        else this.d.close(`${id}|elevated`);
        return;
      case "mouse-lock":
        if (c.value === "on") {
          if (this.mouseHeldShown.has(id)) return;
          this.mouseHeldShown.add(id);
          this.d.show({ key: `${id}|mouse`, title: t("viewer.mouseHeld", { name }), description: t("viewer.mouseHeld.body") });
        } else this.d.show({ key: `${id}|mouse`, title: t("viewer.mouseFree"), description: t("viewer.mouseFree.body") });
        return;
      case "pair":
        return void this.keepPair(id, c.value);
    }
    if (!s) return;
    switch (c.key) {
      case "input":
        return this.d.update(id, { control: c.value });
      case "displays":
        return this.d.update(id, {
          displays: c.value.count,
          display: c.value.display,
          allDisplays: c.value.allowAll,
        });
      case "address":
        return this.d.update(id, { rotating: c.value.rotating });
      case "cursor":
        return this.d.update(id, { cursor: c.value });
      case "size":
        return this.d.update(id, { picture: c.value });
      case "version":
        return this.d.update(id, { remoteOld: isOlder(c.value, this.d.appVersion), versionSeen: true });
      case "os":
        // A system not known here is kept nowhere, and replaces what the book said of the computer.
        if (c.value !== null && s.os !== c.value) this.note(s, { os: c.value });
        return this.d.update(id, { os: c.value ?? undefined, ...(s.versionSeen ? {} : { remoteOld: true }) });
      case "device":
        if (s.kind !== c.value) this.note(s, { kind: c.value });
        return this.d.update(id, { kind: c.value });
    }
  }

  private note(s: Session, change: { os?: string; kind?: string }): void {
    if (s.target.computerId) void this.d.book.noteSession(s.target.computerId, change).catch(() => {});
  }

  // Ctrl+Alt+Del was sent: without an answer within 5 s the person hears so.
  cadSent(id: string): void {
    this.clearCad(id);
    this.cadTimers.set(
      id,
      setTimeout(() => {
        this.cadTimers.delete(id);
        if (this.session(id)) this.d.show({ key: `${id}|cad`, title: this.d.t("viewer.cad.failed"), description: this.d.t("viewer.cad.failed.noAnswer") });
      }, CAD_NO_ANSWER_MS),
    );
  }

  private clearCad(id: string): void {
    const timer = this.cadTimers.get(id);
    if (timer) clearTimeout(timer);
    this.cadTimers.delete(id);
  }

  private offer(id: string, name: string, o: FilesOffer): void {
    const t = this.d.t;
    const first = o.items[0]!.name;
    let what = o.items.length === 1 ? t("viewer.files.one", { first }) : t("viewer.files.many", { first, count: o.items.length - 1 });
    if (!o.items.some((i) => i.kind === "folder")) {
      const size = o.items.reduce((a, i) => a + i.size, 0);
      what = t("viewer.files.sized", { what, size: sizeText(size, t, this.d.locale) });
    }
    const hint = o.paste ? "viewer.files.copied.macPaste" : this.d.localOs === "windows" ? "viewer.files.copied.windows" : "viewer.files.copied.mac";
    this.d.show({
      key: `${id}|offer`,
      title: t("viewer.files.copied", { name }),
      description: t(hint, { what }),
      action: t("viewer.files.save"),
      onAction: () => void this.d.invoke("engine_files_save", { id, offer: o.offer }).catch(() => {}),
      timeout: 15_000,
    });
  }

  private transfer(id: string, name: string, u: TransferUpdate): void {
    const key = `${id}|${u.dir}${u.n}`;
    if (u.dir === "send" && u.copy !== undefined) {
      const last = this.copies.get(key);
      if (last !== undefined && olderCopy(u.copy, last)) return;
      if (last !== u.copy) {
        this.copies.set(key, u.copy);
        if (u.begin) {
          this.forget(key);
          this.cancelledSends.delete(key);
        }
      }
    }
    const t = this.d.t;
    if (u.state === "cancelled") {
      this.forget(key);
      if (u.dir === "send") this.cancelledSends.add(key);
      return;
    }
    if (u.state === "run") return this.progress(id, key, name, u);
    this.forget(key);
    const size = sizeText(u.total || u.got, t, this.d.locale);
    if (u.state === "done") {
      const copied = u.kind === "drag" || u.kind === "paste";
      const title = u.dir === "send" ? t("viewer.files.sent", { name }) : copied ? t("viewer.files.copiedHere", { name }) : t("viewer.files.saved");
      const path = u.path;
      this.d.show({
        key,
        title,
        description: size,
        timeout: 10_000,
        ...(u.dir === "save" && path
          ? { action: t("viewer.files.show"), onAction: () => void this.d.invoke("engine_reveal_saved", { path }).catch(() => {}) }
          : {}),
      });
    } else {
      this.d.show({ key, title: t("viewer.files.failed"), description: t(failedReason(u.error)), timeout: 10_000 });
    }
  }

  private progress(id: string, key: string, name: string, u: TransferUpdate): void {
    const now = this.d.now();
    let r = this.running.get(key);
    if (!r) {
      r = { sid: id, key, t: u, samples: [], shown: u.dir === "save", showTimer: null, stallTimer: null };
      this.running.set(key, r);
      if (u.dir === "send") {
        const run = r;
        r.showTimer = setTimeout(() => {
          run.showTimer = null;
          if (this.running.get(key) !== run) return;
          run.shown = true;
          this.showProgress(run, name);
        }, SEND_SHOW_AFTER_MS);
      }
    }
    r.t = u;
    r.samples = [...r.samples.filter((s) => now - s.at <= 4_000), { at: now, got: u.got }];
    if (u.dir === "send") {
      if (r.stallTimer) clearTimeout(r.stallTimer);
      const run = r;
      r.stallTimer = setTimeout(() => {
        if (this.running.get(key) !== run) return;
        this.forget(key);
        this.d.show({ key, title: this.d.t("viewer.files.sendStopped", { name }), description: this.d.t("viewer.files.sendStopped.body"), timeout: 8_000 });
      }, SEND_STALL_MS);
    }
    if (r.shown) this.showProgress(r, name);
  }

  private showProgress(r: Running, name: string): void {
    const t = this.d.t;
    const u = r.t;
    const percent = u.total > 0 ? Math.min(100, Math.floor((u.got * 100) / u.total)) : 0;
    const rate = transferRate(r.samples, this.d.now());
    const args = { percent, got: sizeText(u.got, t, this.d.locale), total: sizeText(u.total, t, this.d.locale) };
    const progress =
      rate !== null ? t("viewer.files.progressRate", { ...args, rate: sizeText(rate, t, this.d.locale) }) : t("viewer.files.progress", args);
    // On a tab an AI agent drives, the notice says whose transfer it is.
    const s = this.session(r.sid);
    const description = s?.agent && !s.agentPaused ? `${progress}\n${t("ai.byAgent", { agent: s.agent })}` : progress;
    const copied = u.kind === "drag" || u.kind === "paste";
    const title =
      u.dir === "send" ? t("viewer.files.sending", { name }) : copied ? t("viewer.files.copying", { name }) : t("viewer.files.saving", { name });
    const sid = r.sid;
    const n = u.n;
    this.d.show({
      key: r.key,
      title,
      description,
      timeout: 0,
      ...(u.dir === "save" && u.kind !== "paste"
        ? { action: t("viewer.files.cancel"), onAction: () => void this.d.invoke("engine_files_cancel", { id: sid, save: n }).catch(() => {}) }
        : {}),
    });
  }

  private forget(key: string): void {
    const r = this.running.get(key);
    if (!r) return;
    if (r.showTimer) clearTimeout(r.showTimer);
    if (r.stallTimer) clearTimeout(r.stallTimer);
    this.running.delete(key);
    this.d.close(key);
  }

  private dropped(id: string, name: string, d: DropResult): void {
    const t = this.d.t;
    const drags = [...this.running.values()].filter((r) => r.sid === id && r.t.dir === "send" && r.t.kind === "drag");
    const cancelled = [...this.cancelledSends].some((k) => k.startsWith(`${id}|`));
    if (d.error === null) {
      if (drags.some((r) => r.shown) || cancelled) return;
      this.d.show({ key: `${id}|dropped`, title: t("viewer.files.dropped", { name }), description: t("viewer.files.dropped.body", { count: d.items }) });
      return;
    }
    const body = d.error === "not-taken" ? "viewer.files.dropNotTaken.body" : d.error === "cannot" ? "viewer.files.dropCannot.body" : "viewer.files.dropFailed.body";
    this.d.show({ key: `${id}|dropped`, title: t("viewer.files.dropFailed", { name }), description: t(body, { name }) });
  }

  // A session ended: its running transfers are reported stopped or failed, its toasts closed.
  sessionClosed(id: string): void {
    this.clearCad(id);
    const name = this.nameOf(id) ?? "";
    for (const k of ["offer", "idle", "elevated", "mouse", "cad", "dropped"]) this.d.close(`${id}|${k}`);
    this.d.close(connectedToastKey(id));
    for (const r of [...this.running.values()].filter((x) => x.sid === id)) {
      this.forget(r.key);
      if (r.t.dir === "send")
        this.d.show({ key: r.key, title: this.d.t("viewer.files.sendStopped", { name }), description: this.d.t("viewer.files.sendStopped.body"), timeout: 8_000 });
      else this.d.show({ key: r.key, title: this.d.t("viewer.files.failed"), description: this.d.t("viewer.files.failed.session"), timeout: 10_000 });
    }
    for (const k of [...this.cancelledSends]) if (k.startsWith(`${id}|`)) this.cancelledSends.delete(k);
    for (const k of [...this.copies.keys()]) if (k.startsWith(`${id}|`)) this.copies.delete(k);
    this.mouseHeldShown.delete(id);
  }

  // "@host"'s file toasts go when the host session ends.
  hostEnded(): void {
    for (const r of [...this.running.values()].filter((x) => x.sid === HOST_ID)) this.forget(r.key);
    this.d.close(`${HOST_ID}|offer`);
  }

  // A tab opened: a pair heard before it is kept now.
  sessionOpened(id: string): void {
    if (!this.pendingPairs.has(id)) return;
    const v = this.pendingPairs.get(id)!;
    this.pendingPairs.delete(id);
    void this.keepPair(id, v);
  }

  // Keeps (or forgets) the pairing in the background, retrying a failure after 2 s up to 300 s; a
  // newer pair event for the same host key or computer stops older retries.
  async keepPair(id: string, v: PairValue | null, attempt = 0): Promise<void> {
    const s = this.session(id);
    if (!s) return;
    const runKey = v ? `key:${v.host_key}` : `computer:${s.target.computerId ?? s.target.address}`;
    const run = attempt === 0 ? (this.pairRuns.get(runKey) ?? 0) + 1 : this.pairRuns.get(runKey)!;
    if (attempt === 0) {
      this.pairRuns.set(runKey, run);
      if (s.target.computerId) this.pairRuns.set(`computer:${s.target.computerId}`, run);
    }
    const book = this.d.book;
    try {
      if (!v) {
        const cid = s.target.computerId;
        if (cid && book.pairs()[cid]) await book.savePair(cid, null);
      } else {
        const pairs = book.pairs();
        const computers = book.computers();
        let c: BookComputer | undefined =
          computers.find((x) => pairs[x.id]?.host_key === v.host_key) ??
          (s.target.computerId ? computers.find((x) => x.id === s.target.computerId) : undefined);
        let fresh = false;
        if (!c) {
          c = await book.addComputer({ address: s.target.address, name: v.name.trim() || groupDigits(s.target.address) });
          fresh = true;
          const target: Target = { ...s.target, computerId: c.id, name: c.name };
          this.d.update(id, { target });
        }
        const had = !!pairs[c.id];
        await book.savePair(c.id, { secret: v.secret, host_key: v.host_key });
        if (fresh || !had) this.d.show({ key: `${id}|pair`, title: this.d.t("pair.added", { name: c.name }) });
      }
      await book.refresh().catch(() => {});
    } catch {
      const wait = PAIR_RETRIES_S[attempt];
      if (wait === undefined) return;
      setTimeout(() => {
        if (this.pairRuns.get(runKey) === run) void this.keepPair(id, v, attempt + 1);
      }, wait * 1000);
    }
  }
}

export function failedReason(error: number | undefined): string {
  switch (error) {
    case 20:
      return "viewer.files.failed.session";
    case 3:
      return "viewer.files.failed.changed";
    case 23:
      return "viewer.files.failed.write";
    case 5:
      return "viewer.files.failed.denied";
    default:
      return "viewer.files.failed.other";
  }
}
