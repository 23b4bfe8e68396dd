// The local histories kept under "tervane.": well-formed entries only (one bad entry makes the whole
// list read as empty), younger than 90 days, newest first, at most 200.
export interface SecurityEvent {
  id: string;
  at: string;
  kind: string;
  subject: string | null;
  address: string | null;
  count: number | null;
  first_contact: boolean;
  // Where the viewer's datagrams came from ("ip:port"), for what this computer's host turned away.
  from?: string | null;
}

const DAY = 86_400_000;
const KEEP_DAYS = 90;
const KEEP = 200;

const textOrNull = (v: unknown) => v === null || typeof v === "string";

function readEvent(v: unknown): SecurityEvent | null {
  const o = v as Record<string, unknown> | null;
  if (!o || typeof o !== "object") return null;
  if (typeof o.id !== "string" || typeof o.at !== "string" || typeof o.kind !== "string") return null;
  if (!textOrNull(o.subject) || !textOrNull(o.address)) return null;
  if (Number.isNaN(Date.parse(o.at))) return null;
  return {
    id: o.id,
    at: o.at,
    kind: o.kind,
    subject: o.subject as string | null,
    address: o.address as string | null,
    count: typeof o.count === "number" ? o.count : null,
    first_contact: o.first_contact === true,
    ...(typeof o.from === "string" ? { from: o.from } : {}),
  };
}

export function readSecurityEvents(stored: unknown, now: number): SecurityEvent[] {
  if (!Array.isArray(stored)) return [];
  const out: SecurityEvent[] = [];
  for (const v of stored) {
    const e = readEvent(v);
    if (!e) return [];
    out.push(e);
  }
  return trim(out, now);
}

function trim<T extends { at: string }>(list: T[], now: number): T[] {
  return list
    .filter((e) => now - Date.parse(e.at) < KEEP_DAYS * DAY)
    .sort((a, b) => Date.parse(b.at) - Date.parse(a.at))
    .slice(0, KEEP);
}

export function addSecurityEvent(stored: unknown, e: SecurityEvent, now: number): SecurityEvent[] {
  return trim([e, ...readSecurityEvents(stored, now).filter((x) => x.id !== e.id)], now);
}

// Repeats within this time of the same viewer's last entry of the same kind are counted on it.
export const COALESCE_MS = 10 * 60_000;

// Who a viewer is for counting its repeats: its name and address; one that gives neither, by the
// network address it comes from (without the port, which changes from try to try).
function viewerOf(e: SecurityEvent): string {
  if (e.subject || e.address) return JSON.stringify([e.subject, e.address]);
  return JSON.stringify(["", null, (e.from ?? "").replace(/:\d+$/, "")]);
}

// Adds `e`, or, when the same viewer has an entry of its kind younger than COALESCE_MS, counts it there
// instead (moved to now, with the latest network address): a viewer that keeps trying makes one row
// that says how often, and cannot push the rest out of the history.
export function addCountedSecurityEvent(stored: unknown, e: SecurityEvent, now: number): SecurityEvent[] {
  const list = readSecurityEvents(stored, now);
  const who = viewerOf(e);
  const last = list.find((x) => x.kind === e.kind && viewerOf(x) === who);
  if (!last || now - Date.parse(last.at) >= COALESCE_MS) return addSecurityEvent(list, e, now);
  const counted: SecurityEvent = { ...last, at: e.at, count: (last.count ?? 1) + 1, ...(e.from ? { from: e.from } : {}) };
  return trim([counted, ...list.filter((x) => x.id !== last.id)], now);
}

// "local-", the time in milliseconds in base 36, "-", up to six random base-36 characters.
export function localEventId(now: number, random: () => number = Math.random): string {
  return `local-${now.toString(36)}-${Math.floor(random() * 36 ** 6).toString(36)}`;
}

// A past viewer session of "history.sessions": every member present with its type.
export interface PastSession {
  id: string;
  computer_id: string | null;
  address: string;
  name: string;
  at: string;
  duration_s: number;
}

function readSession(v: unknown): PastSession | null {
  const o = v as Record<string, unknown> | null;
  if (!o || typeof o !== "object") return null;
  if (typeof o.id !== "string" || !textOrNull(o.computer_id) || typeof o.address !== "string") return null;
  if (typeof o.name !== "string" || typeof o.at !== "string" || Number.isNaN(Date.parse(o.at))) return null;
  if (typeof o.duration_s !== "number" || !Number.isFinite(o.duration_s)) return null;
  return { id: o.id, computer_id: o.computer_id as string | null, address: o.address, name: o.name, at: o.at, duration_s: o.duration_s };
}

export function readSessions(stored: unknown, now: number): PastSession[] {
  if (!Array.isArray(stored)) return [];
  const out: PastSession[] = [];
  for (const v of stored) {
    const s = readSession(v);
    if (!s) return [];
    out.push(s);
  }
  return trim(out, now);
}

// The new session first; an older entry with its id is dropped.
export function addSession(stored: unknown, s: PastSession, now: number): PastSession[] {
  return trim([s, ...readSessions(stored, now).filter((x) => x.id !== s.id)], now);
}
