// The local histories kept under "tervane.": well-formed entries only (one bad entry makes the whole
// list read as empty), younger than 90 days, newest first, at most 200 (the security history: 200 of
// the person's own rows and a few of others', below).
export interface SecurityEvent {
  id: string;
  at: string;
  kind: string;
  subject: string | null;
  address: string | null;
  count: number | null;
  first_contact: boolean;
  // Where the viewer's datagrams came from ("ip:port"): proven by a round trip (a request or a
  // session), or as the datagrams said, which nothing proved (what this computer's host turned away).
  from?: string | null;
  from_unverified?: string;
  // The fingerprint of the key the viewer presented, for what the host turned away: what its
  // repeats are counted by.
  key?: string;
  // The subject is the name the viewer gave itself (its device's), not one an account vouches for.
  self_named?: true;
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
    ...(typeof o.from_unverified === "string" ? { from_unverified: o.from_unverified } : {}),
    ...(typeof o.key === "string" ? { key: o.key } : {}),
    ...(o.self_named === true ? { self_named: true as const } : {}),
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
  return trimEvents(out, now);
}

function trim<T extends { at: string }>(list: T[], now: number): T[] {
  return list
    .filter((e) => now - Date.parse(e.at) < KEEP_DAYS * DAY)
    .sort((a, b) => Date.parse(b.at) - Date.parse(a.at))
    .slice(0, KEEP);
}

// The rows that others' doing adds, which anyone who can reach this computer can make many of: what
// the host turned away, the count of the rest, requests that nobody answered. They are kept in a
// bounded list of their own beside the person's own 200 (blocks, declines, sessions let in, changes of
// settings): neither can push the other out, and a log the person has nearly filled still counts a
// flood on its few rows.
const OTHERS = new Set(["password_refused", "password_stale", "password_locked", "blocked_retry", "turned_away_more", "request_missed"]);
export const isOthersRow = (kind: string): boolean => OTHERS.has(kind);
export const OTHERS_KEEP = 50;

// Among others' rows, what is cut first: single attempts, before the rows that count (a blocked key's
// row and the row of the rest), each oldest first.
const counts = (e: SecurityEvent) => e.kind === "turned_away_more" || e.kind === "blocked_retry" || (e.count ?? 1) > 1;

// Younger than 90 days, newest first; the person's first 200 and others' first OTHERS_KEEP.
function trimEvents(list: SecurityEvent[], now: number): SecurityEvent[] {
  const kept = list
    .filter((e) => now - Date.parse(e.at) < KEEP_DAYS * DAY)
    .sort((a, b) => Date.parse(b.at) - Date.parse(a.at));
  const dropped = new Set<SecurityEvent>(kept.filter((e) => !OTHERS.has(e.kind)).slice(KEEP));
  const others = kept.filter((e) => OTHERS.has(e.kind));
  let over = others.length - OTHERS_KEEP;
  for (const pass of [(e: SecurityEvent) => !counts(e), counts])
    for (let i = others.length - 1; i >= 0 && over > 0; i--)
      if (pass(others[i]!)) {
        dropped.add(others[i]!);
        over--;
      }
  return dropped.size ? kept.filter((e) => !dropped.has(e)) : kept;
}

export function addSecurityEvent(stored: unknown, e: SecurityEvent, now: number): SecurityEvent[] {
  return trimEvents([e, ...readSecurityEvents(stored, now).filter((x) => x.id !== e.id)], now);
}

// Repeats within this time of the same viewer's last entry of the same kind are counted on it.
export const COALESCE_MS = 10 * 60_000;
// What the host turned away adds at most this many rows in COALESCE_MS; the rest is counted on one row
// of kind "turned_away_more".
export const TURNED_AWAY_ROWS = 5;
const TURNED_AWAY = new Set(["password_refused", "password_stale", "password_locked", "blocked_retry"]);

// Who a viewer is for counting its repeats. What the host turned away is the key the viewer presented:
// its name, node id and where it says it comes from are its own word, new at every try if it likes.
// Reports of an older host without the key are one viewer per kind. Any other row: its name and
// address; one that gives neither, by the network address it comes from (without the port, which
// changes from try to try).
function viewerOf(e: SecurityEvent): string {
  if (TURNED_AWAY.has(e.kind)) return JSON.stringify(["key", e.key ?? ""]);
  if (e.subject || e.address) return JSON.stringify([e.subject, e.address]);
  return JSON.stringify(["", null, (e.from ?? "").replace(/:\d+$/, "")]);
}

const younger = (x: SecurityEvent, now: number) => now - Date.parse(x.at) < COALESCE_MS;

// Counts a repeat on `last` (moved to now, with the latest network addresses).
function countOn(list: SecurityEvent[], last: SecurityEvent, e: SecurityEvent, now: number): SecurityEvent[] {
  const counted: SecurityEvent = {
    ...last,
    at: e.at,
    count: (last.count ?? 1) + (e.count ?? 1),
    ...(e.from ? { from: e.from } : {}),
    ...(e.from_unverified ? { from_unverified: e.from_unverified } : {}),
  };
  return trimEvents([counted, ...list.filter((x) => x.id !== last.id)], now);
}

// Adds `e`, or, when the same viewer has an entry of its kind younger than COALESCE_MS, counts it there
// instead: a viewer that keeps trying makes one row that says how often. What the host turned away
// makes at most TURNED_AWAY_ROWS rows in that time, however many keys it comes under; the rest are
// counted on one row that names nobody. Neither can push the person's own rows out of the history.
export function addCountedSecurityEvent(stored: unknown, e: SecurityEvent, now: number): SecurityEvent[] {
  const list = readSecurityEvents(stored, now);
  const who = viewerOf(e);
  const last = list.find((x) => x.kind === e.kind && viewerOf(x) === who);
  if (last && younger(last, now)) return countOn(list, last, e, now);
  if (TURNED_AWAY.has(e.kind) && list.filter((x) => TURNED_AWAY.has(x.kind) && younger(x, now)).length >= TURNED_AWAY_ROWS) {
    const rest = list.find((x) => x.kind === "turned_away_more" && younger(x, now));
    if (rest) return countOn(list, rest, { ...e, from: null, from_unverified: undefined }, now);
    const first: SecurityEvent = { id: e.id, at: e.at, kind: "turned_away_more", subject: null, address: null, count: 1, first_contact: false };
    return addSecurityEvent(list, first, now);
  }
  return addSecurityEvent(list, e, now);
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
