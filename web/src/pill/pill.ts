// The session pill's rules without a page: its payload, its words, the elapsed time, and what the
// main window does with the host's session.
import { clientDisplayName } from "../agent/brands";
import { isolated } from "../shell/names";

export interface PillPayload {
  name: string;
  device: string | null;
  since: string;
  control: boolean;
  agent: string | null;
  assistanceId: string | null;
  connecting: boolean;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

// The payload as the pill window takes it; null when it lacks the name or the start.
export function readPillPayload(v: unknown): PillPayload | null {
  const o = v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  const name = o && text(o.name);
  const since = o && text(o.since);
  if (!o || !name || !since) return null;
  return {
    name,
    device: text(o.device),
    since,
    control: o.control === true,
    agent: text(o.agent),
    assistanceId: text(o.assistanceId),
    connecting: o.connecting === true,
  };
}

export interface Words {
  key: string;
  args: Record<string, string>;
  // The argument that holds the viewer's name (isolated in `args`, for labels that stay text), for
  // drawing it apart; `self`: no account vouches for it, it is what the viewer's device calls itself.
  name?: { arg: string; text: string; self: boolean };
}

// The host names a session by the viewer's account when one vouches for it, else by its device's own
// name: a name that is the device's is the viewer's own word.
const selfGiven = (p: PillPayload): boolean => p.device !== null && p.device === p.name;
const viewerName = (p: PillPayload) => ({ arg: "name", text: p.name, self: selfGiven(p) });

// The first line: connecting, an agent in control, a viewer in control, or a viewer watching. The
// names are the other side's own words, each isolated from the pill's.
export function pillLabel(p: PillPayload): Words {
  if (p.connecting) return { key: "guest.connecting", args: { name: isolated(p.name) }, name: viewerName(p) };
  if (p.agent) return { key: "session.agent", args: { agent: isolated(clientDisplayName(p.agent)) } };
  return { key: p.control ? "session.control" : "session.view", args: { name: isolated(p.name) }, name: viewerName(p) };
}

// The second line: whom an agent works for, else the device (always its own word) when it says more
// than the name.
export function pillSecondLine(p: PillPayload): Words | string | null {
  if (p.agent) return { key: "session.agent.by", args: { name: isolated(p.name) }, name: viewerName(p) };
  if (p.device && p.device !== p.name) return isolated(p.device);
  return null;
}

// Minutes and seconds since the start, "m:ss"; an unreadable or future start shows 0:00.
export function elapsed(since: string, now: number): string {
  const start = Date.parse(since);
  const s = Number.isNaN(start) ? 0 : Math.max(0, Math.floor((now - start) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The host's session as the "engine-host" event tells it.
export interface HostSession {
  viewer_name: string | null;
  viewer_device: string | null;
  since: string | null;
  perms: string[];
  agent_name: string | null;
  epoch: string | null;
  instance: string | null;
}

export function readHostSession(status: unknown): { session: HostSession | null; assistanceId: string | null } {
  const o = status !== null && typeof status === "object" ? (status as Record<string, unknown>) : {};
  const s = o.session !== null && typeof o.session === "object" ? (o.session as Record<string, unknown>) : null;
  const idText = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : text(v));
  return {
    assistanceId: text(o.assistance_id),
    session: s && {
      viewer_name: text(s.viewer_name),
      viewer_device: text(s.viewer_device),
      since: text(s.since),
      perms: Array.isArray(s.perms) ? s.perms.filter((w): w is string => typeof w === "string") : [],
      agent_name: text(s.agent_name),
      epoch: idText(s.epoch),
      instance: idText(s.instance),
    },
  };
}

// The payload the main window hands to `show_session_pill`, or null without a session.
export function payloadOf(session: HostSession | null, assistanceId: string | null): Record<string, unknown> | null {
  if (!session?.viewer_name || !session.since) return null;
  return {
    name: session.viewer_name,
    device: session.viewer_device ?? undefined,
    since: session.since,
    control: session.perms.includes("input"),
    agent: session.agent_name ?? undefined,
    assistanceId: assistanceId ?? undefined,
  };
}

export type PillMode = "pending" | "window" | "inline";

// What follows an answer of `show_session_pill`: the mode, and whether the session must be retired
// (on Windows a session never runs without its private control window).
export function afterShow(shown: boolean, platform: string): { mode: PillMode; retire: boolean } {
  if (shown) return { mode: "window", retire: false };
  if (platform === "windows") return { mode: "pending", retire: true };
  return { mode: "inline", retire: false };
}

// The pointer as the back end reads it from the system, in the pill page's CSS pixels; null when the
// answer is not such a point.
export function readPointer(v: unknown): { x: number; y: number } | null {
  const o = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : null;
  if (!o || typeof o.x !== "number" || typeof o.y !== "number" || !Number.isFinite(o.x) || !Number.isFinite(o.y)) return null;
  return { x: o.x, y: o.y };
}

// Whether a point lies over a box; its right and bottom edges are outside.
export const pointOver = (box: { left: number; top: number; right: number; bottom: number }, p: { x: number; y: number }): boolean =>
  p.x >= box.left && p.x < box.right && p.y >= box.top && p.y < box.bottom;

// Whether the pointer still rests on the pill before it folds: the system's answer where the window
// can ask it (X tells a page nothing when the window reshapes under a resting pointer), else, and
// when that answer fails, what the pointer's enter and leave events last said.
export async function pointerStaysOver(ask: (() => Promise<boolean>) | undefined, byEvents: () => boolean): Promise<boolean> {
  if (!ask) return byEvents();
  try {
    return (await ask()) === true;
  } catch {
    return byEvents();
  }
}
