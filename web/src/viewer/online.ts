// Which listed computers are online and which are in someone's session: the computers list asks for
// presence every 5 s and for the account's live sessions every 30 s and whenever the account's event
// stream says they changed, but only while the list is on screen, holds computers and the window can
// be seen. An answer that comes back after the list moved on (another set of computers, the list
// hidden, a newer question) is dropped, so an old answer never paints over a newer one.
import { useEffect, useMemo, useReducer } from "react";
import { changeLog } from "../account/presence";
import type { PresenceEntry } from "../account/presence";

export const PRESENCE_PERIOD_MS = 5000;
export const LIVE_PERIOD_MS = 30_000;
// Computers loaded this long without a presence answer show what they had ("cached").
export const CACHED_AFTER_MS = 2000;

export interface LiveSession {
  computer_id: string;
  device_id: string;
  device_name: string;
  platform: string;
  agent: boolean;
  since: string;
  mine: boolean;
}

// What a listed computer shows: "busy" and "agent" are live sessions of other devices on top of
// the presence answer.
export interface Seen {
  presence: "online" | "offline" | "busy" | "agent";
  rtt_ms: number | null;
  last_seen_at: string | null;
  busy_with: string | null;
}

export type PresenceState = "checking" | "cached" | "live";

export interface OnlineDeps {
  presence(ids: string[]): Promise<PresenceEntry[]>;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // Something the screens show changed.
  changed(): void;
}

const sameIds = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export class OnlineWatch {
  private ids: string[] = [];
  private shown = false;
  private visible = true;
  private presenceTimer: ReturnType<typeof setInterval> | null = null;
  private liveTimer: ReturnType<typeof setInterval> | null = null;
  private cachedTimer: ReturnType<typeof setTimeout> | null = null;
  // Every change of what is asked about starts a new round; answers of older rounds are stray.
  private round = 0;
  private presenceAsked = 0;
  private liveAsked = 0;
  private presenceById = new Map<string, PresenceEntry>();
  private liveById = new Map<string, LiveSession>();
  private state: PresenceState = "checking";
  private logLive: (text: string) => void;

  constructor(private readonly deps: OnlineDeps) {
    this.logLive = changeLog(deps.invoke, "live: ");
  }

  // The computers on the list (in list order) and whether the list is on screen.
  show(ids: string[], shown: boolean): void {
    const moved = !sameIds(ids, this.ids);
    if (moved) {
      this.ids = [...ids];
      const kept = new Set(ids);
      for (const m of [this.presenceById, this.liveById]) for (const id of [...m.keys()]) if (!kept.has(id)) m.delete(id);
    }
    if (!moved && shown === this.shown) return;
    this.shown = shown;
    this.restart(moved);
  }

  setVisible(visible: boolean): void {
    if (visible === this.visible) return;
    this.visible = visible;
    this.restart(false);
  }

  // The account's event stream reported a change of the live sessions.
  liveChanged(): void {
    if (this.active()) void this.askLive(this.round);
  }

  stop(): void {
    this.shown = false;
    this.restart(false);
  }

  presenceState(): PresenceState {
    return this.state;
  }

  seen(id: string): Seen | null {
    const p = this.presenceById.get(id);
    const live = this.liveById.get(id);
    if (!p && !live) return null;
    const base: Seen = {
      presence: p?.presence ?? "offline",
      rtt_ms: p?.rtt_ms ?? null,
      last_seen_at: p?.last_seen_at ?? null,
      busy_with: p?.busy_with ?? null,
    };
    if (!live) return base;
    return { ...base, presence: live.agent ? "agent" : "busy", busy_with: live.device_name };
  }

  private active(): boolean {
    return this.shown && this.visible && this.ids.length > 0;
  }

  private clearTimers() {
    if (this.presenceTimer) clearInterval(this.presenceTimer);
    if (this.liveTimer) clearInterval(this.liveTimer);
    if (this.cachedTimer) clearTimeout(this.cachedTimer);
    this.presenceTimer = this.liveTimer = this.cachedTimer = null;
  }

  private restart(listMoved: boolean) {
    this.clearTimers();
    const round = ++this.round;
    if (listMoved) {
      this.state = "checking";
      this.deps.changed();
    }
    if (!this.active()) return;
    if (this.state === "checking")
      this.cachedTimer = setTimeout(() => {
        this.cachedTimer = null;
        if (this.state !== "checking" || round !== this.round) return;
        this.state = "cached";
        this.deps.changed();
      }, CACHED_AFTER_MS);
    void this.askPresence(round);
    void this.askLive(round);
    this.presenceTimer = setInterval(() => void this.askPresence(round), PRESENCE_PERIOD_MS);
    this.liveTimer = setInterval(() => void this.askLive(round), LIVE_PERIOD_MS);
  }

  private async askPresence(round: number) {
    const asked = ++this.presenceAsked;
    let answer: PresenceEntry[];
    try {
      answer = await this.deps.presence(this.ids);
    } catch {
      return;
    }
    // A newer question was asked, or the list moved on: this answer is stray.
    if (round !== this.round || asked !== this.presenceAsked) return;
    const listed = new Set(this.ids);
    let any = false;
    for (const e of answer) {
      if (!e || typeof e.id !== "string" || !listed.has(e.id)) continue;
      this.presenceById.set(e.id, e);
      any = true;
    }
    // A failure answers nothing: the computers keep what they had.
    if (!any) return;
    this.state = "live";
    this.deps.changed();
  }

  private async askLive(round: number) {
    const asked = ++this.liveAsked;
    const ids = this.ids;
    let sessions: LiveSession[] = [];
    try {
      const r = (await this.deps.invoke("live_list", { computers: ids })) as { ok?: boolean; error?: unknown; sessions?: unknown };
      if (r && r.ok === true && Array.isArray(r.sessions)) {
        sessions = r.sessions as LiveSession[];
        this.logLive("answered");
      } else {
        this.logLive("no answer (" + String(r?.error) + ")");
      }
    } catch (e) {
      this.logLive("no answer (" + (e instanceof Error ? e.message : String(e)) + ")");
    }
    if (round !== this.round || asked !== this.liveAsked) return;
    const listed = new Set(ids);
    const next = new Map<string, LiveSession>();
    // Our own sessions are not someone else's use of the computer; the first other one is shown.
    for (const s of sessions)
      if (s && typeof s.computer_id === "string" && listed.has(s.computer_id) && s.mine !== true && !next.has(s.computer_id))
        next.set(s.computer_id, s);
    this.liveById = next;
    this.deps.changed();
  }
}

// The list's watch as a screen uses it: started while `enabled` (the list shows the synced book),
// told the listed ids and whether the list is on screen, the window's visibility and the
// "live-changed" events; the screen renders again on every change.
export function useOnline(o: {
  enabled: boolean;
  ids: string[];
  shown: boolean;
  presence(ids: string[]): Promise<PresenceEntry[]>;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: () => void): () => void;
}): OnlineWatch | null {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const { enabled, presence, invoke, listen } = o;
  const watch = useMemo(() => (enabled ? new OnlineWatch({ presence, invoke, changed: rerender }) : null), [enabled, presence, invoke, listen]);
  const key = o.ids.join("\n");
  useEffect(() => {
    watch?.show(key ? key.split("\n") : [], o.shown);
  }, [watch, key, o.shown]);
  useEffect(() => {
    if (!watch) return;
    const onVisibility = () => watch.setVisible(document.visibilityState !== "hidden");
    onVisibility();
    document.addEventListener("visibilitychange", onVisibility);
    const off = listen("live-changed", () => watch.liveChanged());
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      off();
      watch.stop();
    };
  }, [watch, listen]);
  return watch;
}
