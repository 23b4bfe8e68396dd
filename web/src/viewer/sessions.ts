// The open viewer sessions of the main window: their tabs' state, the screen area's geometry for the
// native picture window, the connection quality, the statistics rounds and the desktop pictures kept
// for the computer cards.
import { HOME } from "../shell/tabs";
import type { Target } from "./address";

export interface Link {
  kbps: number;
  fps: number;
  lossPct: number;
}

// What the connect flow knows of a new session.
export interface NewSession {
  id: string;
  target: Target;
  kind?: string;
  os?: string;
  path: string;
  rttMs?: number;
  // How long nothing has come from the other computer, as the last statistics said (ms).
  quietMs?: number;
  agent: string | null;
  rotating?: boolean;
}

export interface Session extends NewSession {
  startedAt: number;
  rotating: boolean;
  displays: number;
  // The display shown: its index, or "all" of them.
  display: number | "all";
  // Whether "All displays" is offered.
  allDisplays: boolean;
  quality: "text" | "balance" | "smooth";
  viewOnly: boolean;
  clipboard: boolean;
  control: string;
  link: Link | null;
  picture: { width: number; height: number } | null;
  remoteOld: boolean;
  cursor: string | null;
  agentPaused: "owner" | "host" | null;
  agentAction: string | null;
  // Whether a version was heard (an os heard before any version marks the remote side older).
  versionSeen?: boolean;
}

export interface SessionsList {
  sessions: Session[];
  active: string;
  immersive: boolean;
}

export const EMPTY_LIST: SessionsList = { sessions: [], active: HOME, immersive: false };

// A new tab's state; without statistics a desktop is assumed to have two displays.
export function initialSession(s: NewSession, statsAvailable: boolean, now: number): Session {
  return {
    ...s,
    startedAt: now,
    rotating: s.rotating ?? false,
    displays: statsAvailable ? 1 : s.kind === "desktop" ? 2 : 1,
    display: 0,
    allDisplays: !statsAvailable,
    quality: "balance",
    viewOnly: false,
    clipboard: true,
    control: "unknown",
    link: null,
    picture: null,
    remoteOld: false,
    cursor: null,
    agentPaused: null,
    agentAction: null,
  };
}

export function openSession(list: SessionsList, s: Session, focus: boolean): SessionsList {
  if (list.sessions.some((x) => x.id === s.id)) return focus ? { ...list, active: s.id } : list;
  return { ...list, sessions: [...list.sessions, s], active: focus ? s.id : list.active };
}

// Removes a session; an active one hands over to the tab now at its place, else the one before it,
// else home. No tabs left ends full screen.
export function closeSession(list: SessionsList, id: string): SessionsList {
  const at = list.sessions.findIndex((x) => x.id === id);
  if (at < 0) return list;
  const sessions = list.sessions.filter((x) => x.id !== id);
  const active = list.active === id ? (sessions[at] ?? sessions[at - 1])?.id ?? HOME : list.active;
  return { sessions, active, immersive: sessions.length > 0 && list.immersive };
}

export function moveSession(list: SessionsList, id: string, index: number): SessionsList {
  const at = list.sessions.findIndex((x) => x.id === id);
  if (at < 0) return list;
  const sessions = [...list.sessions];
  const [s] = sessions.splice(at, 1);
  sessions.splice(Math.max(0, Math.min(index, sessions.length)), 0, s!);
  return { ...list, sessions };
}

export function updateSession(list: SessionsList, id: string, change: (s: Session) => Partial<Session>): SessionsList {
  let hit = false;
  const sessions = list.sessions.map((s) => {
    if (s.id !== id) return s;
    hit = true;
    return { ...s, ...change(s) };
  });
  return hit ? { ...list, sessions } : list;
}

// Same computer id, else same address.
export function findByTarget(list: SessionsList, t: Target): Session | undefined {
  return list.sessions.find((s) => (t.computerId && s.target.computerId ? s.target.computerId === t.computerId : s.target.address === t.address));
}

export type Quality = "unknown" | "good" | "fair" | "poor" | "silent";

// Nothing for this long (the engine pings five times a second) and the last round trip says nothing
// about the path any more: it is told as interrupted, whatever that round trip was.
export const SILENT_MS = 1_500;

export function qualityOf(rttMs: number | null | undefined, quietMs?: number): Quality {
  if (quietMs !== undefined && Number.isFinite(quietMs) && quietMs >= SILENT_MS) return "silent";
  if (rttMs === null || rttMs === undefined || !Number.isFinite(rttMs) || rttMs < 0) return "unknown";
  return rttMs <= 30 ? "good" : rttMs <= 80 ? "fair" : "poor";
}

// --- Screen area geometry -------------------------------------------------------------------------

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface SurfaceRect {
  x: number;
  y: number;
  width: number;
  height: number;
  radii: [number, number, number, number];
}

const round1 = (v: number) => Math.round(v * 10) / 10;

// The corners of the area follow the rounded panel around it: near a panel corner of radius r the
// area's corner rounds by r less its larger distance from that corner's edges (at least 6), else 6;
// capped at half the area's smaller side. Corners in the order top-left, top-right, bottom-right,
// bottom-left. Full screen has square corners.
export function cornerRadii(area: Box, panel: Box, panelRadii: readonly number[], fullscreen: boolean): [number, number, number, number] {
  if (fullscreen) return [0, 0, 0, 0];
  const right = panel.left + panel.width - (area.left + area.width);
  const bottom = panel.top + panel.height - (area.top + area.height);
  const dl = area.left - panel.left;
  const dt = area.top - panel.top;
  const dists: [number, number][] = [
    [dl, dt],
    [right, dt],
    [right, bottom],
    [dl, bottom],
  ];
  const cap = Math.min(area.width, area.height) / 2;
  return dists.map(([a, b], i) => {
    const r = panelRadii[i] ?? 0;
    const v = a < r && b < r ? Math.max(6, r - Math.max(a, b)) : 6;
    return round1(Math.max(0, Math.min(v, cap)));
  }) as [number, number, number, number];
}

// The rectangle the back end gets: the area in physical pixels (rounded) divided back by the device
// pixel ratio, or null when it cannot hold a picture window.
export function surfaceRect(area: Box, dpr: number, radii: readonly number[]): SurfaceRect | null {
  const scale = dpr > 0 && Number.isFinite(dpr) ? dpr : 1;
  const x = Math.round(area.left * scale) / scale;
  const y = Math.round(area.top * scale) / scale;
  const width = Math.round(area.width * scale) / scale;
  const height = Math.round(area.height * scale) / scale;
  if (![x, y, width, height].every(Number.isFinite)) return null;
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > 65535 || y + height > 65535) return null;
  const cap = Math.min(width, height) / 2;
  const r = [0, 1, 2, 3].map((i) => {
    const v = radii[i] ?? 0;
    return Number.isFinite(v) ? Math.max(0, Math.min(v, cap)) : 0;
  }) as SurfaceRect["radii"];
  return { x, y, width, height, radii: r };
}

export interface Hole {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

export interface Overlays {
  holes: Hole[];
  dim: boolean;
  returnFocus: string | null;
}

// Rounded for comparing with what was sent last: an unchanged picture is not sent again.
export function overlaysKey(o: Overlays): string {
  const r = (v: number) => Math.round(v);
  return JSON.stringify([o.holes.map((h) => [r(h.x), r(h.y), r(h.width), r(h.height), r(h.radius)]), o.dim, o.returnFocus]);
}

// --- Statistics -----------------------------------------------------------------------------------

export const STATS_PERIOD_MS = 2_000;
export const PICTURE_EVERY = 15;

export interface StatsAnswer {
  frames: number;
  rtt_ms: number;
  path: string;
  recv_kbps: number;
  loss_rate: number;
  quiet_ms: number;
}

export interface StatsMark {
  frames: number;
  at: number;
}

// What one statistics answer changes in a session, given the previous answer's frame count and time.
export function statsChange(answer: StatsAnswer, prev: StatsMark | undefined, now: number): Partial<Session> {
  const span = prev ? now - prev.at : 0;
  const fps = prev && span > 0 ? Math.max(0, ((answer.frames - prev.frames) * 1000) / span) : 0;
  const change: Partial<Session> = {
    link: { kbps: answer.recv_kbps, fps: Math.round(fps * 10) / 10, lossPct: answer.loss_rate * 100 },
  };
  if (answer.rtt_ms > 0) change.rttMs = answer.rtt_ms;
  change.quietMs = answer.quiet_ms;
  if (typeof answer.path === "string" && answer.path) change.path = answer.path;
  return change;
}

export function readStats(v: unknown): StatsAnswer | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return { frames: num(o.frames), rtt_ms: num(o.rtt_ms), path: typeof o.path === "string" ? o.path : "", recv_kbps: num(o.recv_kbps), loss_rate: num(o.loss_rate), quiet_ms: num(o.quiet_ms) };
}

// Desktop pictures are taken on every 15th round, beginning with the second.
export const pictureRound = (round: number): boolean => round % PICTURE_EVERY === 2 % PICTURE_EVERY;

// --- Desktop pictures -----------------------------------------------------------------------------

export const PICTURES_KEY = "history.desktops";
export const PICTURES_MAX = 40;
export const PICTURES_EVENT = "rm-screens";

export interface Picture {
  at: string;
  src: string;
}

export const pictureKey = (t: Target): string => t.computerId ?? `address:${t.address}`;

export function readPictures(storage: Pick<Storage, "getItem"> | null): [string, Picture][] {
  try {
    const v: unknown = JSON.parse(storage?.getItem(PICTURES_KEY) ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return [];
    // Newest first by time: an object's own order puts number-like keys first.
    return Object.entries(v as Record<string, unknown>)
      .filter(
        (e): e is [string, Picture] =>
          !!e[1] && typeof e[1] === "object" && typeof (e[1] as Picture).src === "string" && typeof (e[1] as Picture).at === "string",
      )
      .sort((a, b) => (a[1].at < b[1].at ? 1 : a[1].at > b[1].at ? -1 : 0));
  } catch {
    return [];
  }
}

// Puts a picture first, keeping at most 40; answers whether it was stored.
export function storePicture(storage: Pick<Storage, "getItem" | "setItem"> | null, key: string, p: Picture): boolean {
  const entries = [[key, p] as [string, Picture], ...readPictures(storage).filter(([k]) => k !== key)].slice(0, PICTURES_MAX);
  try {
    storage?.setItem(PICTURES_KEY, JSON.stringify(Object.fromEntries(entries)));
    return !!storage;
  } catch {
    return false;
  }
}

// The session time "h:mm:ss" or "m:ss".
export function sessionTime(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// The key of the toast that says a session connected: it goes when that session ends.
export const connectedToastKey = (id: string) => `${id}|connected`;
