// An incoming connection request as the request card reads it, and the card's rules without a page:
// reading the back end's payloads (unknown keys and wrong types are dropped, never thrown on), the
// revision order of the request window, the permission selection, the time left and the answer.

import { groupDigits } from "../shell/palette";

export const PERMS = ["view", "input", "clipboard", "files"] as const;
export type Perm = (typeof PERMS)[number];

export interface IncomingRequest {
  req: string;
  viewer_name: string | null;
  account_age_days: number | null;
  first_contact: boolean;
  sas: string;
  requested_perms: string[];
  linked_perms: string[][];
  is_agent: boolean;
  temporary: boolean;
  viewer_address: string | null;
  viewer_device: string | null;
  // The network address ("ip:port") the request came from, when the host says.
  viewer_from?: string;
  in_address_book: boolean;
  complaints: boolean;
  timeout_s: number;
  deadline_at: number | null;
  awaiting_show: boolean;
  received_at: number | null;
  queue_size: number | null;
  window_revision: string | null;
}

const obj = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const words = (v: unknown): string[] => (Array.isArray(v) ? v.filter((w): w is string => typeof w === "string") : []);

// "ip:port" as the host writes a network address (IPv4, or IPv6 in brackets); null for anything else.
export const networkAddress = (v: unknown): string | null =>
  typeof v === "string" && /^[0-9A-Fa-f.:[\]]{1,64}$/.test(v) ? v : null;

// The waiting time the back end gives a request when the payload carries none.
export const DEFAULT_TIMEOUT_S = 60;

// The request in a payload, or null when it has no "req" text.
export function readRequest(v: unknown): IncomingRequest | null {
  const o = obj(v);
  const req = o && text(o.req);
  if (!o || !req) return null;
  const timeout = num(o.timeout_s);
  return {
    req,
    viewer_name: text(o.viewer_name),
    account_age_days: num(o.account_age_days),
    first_contact: o.first_contact === true,
    sas: text(o.sas) ?? "",
    requested_perms: words(o.requested_perms),
    linked_perms: Array.isArray(o.linked_perms) ? o.linked_perms.map(words).filter((g) => g.length > 0) : [],
    is_agent: o.is_agent === true,
    temporary: o.temporary === true,
    viewer_address: text(o.viewer_address),
    viewer_device: text(o.viewer_device),
    ...(networkAddress(o.viewer_from) ? { viewer_from: networkAddress(o.viewer_from) as string } : {}),
    in_address_book: o.in_address_book === true,
    complaints: o.complaints === true,
    timeout_s: timeout !== null && timeout >= 0 ? timeout : DEFAULT_TIMEOUT_S,
    deadline_at: num(o.deadline_at),
    awaiting_show: o.awaiting_show === true,
    received_at: num(o.received_at),
    queue_size: num(o.queue_size),
    window_revision: text(o.window_revision),
  };
}

// ---- the request window's payload ----

export interface WindowPayload {
  request: IncomingRequest;
  received_at: number | null;
  queued: number;
  rotating: boolean;
  revision: string | null;
}

const REVISION = /^[1-9][0-9]*$/;

// The payload the request window takes, or null: a payload without "request"."req" is dropped, and
// inside the shell so is one without a revision of decimal digits without a leading zero.
export function readWindowPayload(v: unknown, shell: boolean): WindowPayload | null {
  const o = obj(v);
  const request = o && readRequest(o.request);
  if (!o || !request) return null;
  const revision = text(o.window_revision);
  if (shell && (revision === null || !REVISION.test(revision))) return null;
  const deadline = num(o.deadline_at);
  const queued = num(o.queued);
  return {
    request: deadline !== null ? { ...request, deadline_at: deadline } : request,
    received_at: num(o.received_at),
    queued: queued !== null ? Math.max(0, Math.floor(queued)) : Math.max(0, (request.queue_size ?? 1) - 1),
    rotating: o.rotating === true,
    revision,
  };
}

// The revision as a number of any size; -1 when it cannot be read.
export function revisionValue(r: string | null): bigint {
  return r !== null && REVISION.test(r) ? BigInt(r) : -1n;
}

// Whether `next` replaces the shown payload: always when nothing is shown, else only a newer revision.
export function replacesPayload(current: WindowPayload | null, next: WindowPayload): boolean {
  if (!current) return true;
  const n = revisionValue(next.revision);
  return n >= 0n && n > revisionValue(current.revision);
}

// ---- permissions ----

function addUnique(into: string[], ws: readonly string[]): void {
  for (const w of ws) if (!into.includes(w)) into.push(w);
}

// The linked group holding `word`, or the word alone.
export function groupOf(r: IncomingRequest, word: string): string[] {
  return r.linked_perms.find((g) => g.includes(word)) ?? [word];
}

// The selection a new card starts with: "view", the requested words, then every linked group that
// shares a word with that selection.
export function initialPerms(r: IncomingRequest): string[] {
  const sel = ["view"];
  addUnique(sel, r.requested_perms);
  for (const g of r.linked_perms) if (g.some((w) => sel.includes(w))) addUnique(sel, g);
  return sel;
}

// The selection after a switch: on adds the word's whole group, off removes it; "view" stays on.
export function switchPerm(r: IncomingRequest, sel: readonly string[], word: string, on: boolean): string[] {
  if (word === "view") return [...sel];
  const group = groupOf(r, word);
  if (on) {
    const next = [...sel];
    addUnique(next, group);
    return next;
  }
  return sel.filter((w) => w === "view" || !group.includes(w));
}

export interface PermSwitch {
  word: Perm;
  label: string;
}

// The switches the card shows: clipboard and files linked together become one exchange switch.
export function permSwitches(r: IncomingRequest): PermSwitch[] {
  const exchange = r.linked_perms.some((g) => g.includes("clipboard") && g.includes("files"));
  const out: PermSwitch[] = [];
  for (const word of PERMS) {
    if (exchange && word === "files") continue;
    out.push({ word, label: exchange && word === "clipboard" ? "incoming.perm.exchange" : `incoming.perm.${word}` });
  }
  return out;
}

// Whether the remember switch starts on.
export const initialRemember = (r: IncomingRequest): boolean => !r.temporary && !r.first_contact && r.in_address_book;

// ---- what the card shows ----

export const verified = (r: IncomingRequest): boolean => r.viewer_name !== null;

// A request the person should look at twice: the accept button then needs a hold.
export const risky = (r: IncomingRequest): boolean => r.temporary || r.first_contact || r.complaints || !verified(r);

// The address in groups of up to three digits from the left: "771004239" → "771 004 239".
export const groupedAddress = (a: string | null): string => (a ? groupDigits(a) : "");

// Whether the request comes from the account signed in here (`account`, its e-mail address): the
// ticket the account service signed for this computer and the viewer's key names that account. A
// remote helper's name is the helper's own word, never this.
export const ownAccount = (r: IncomingRequest, account: string | null | undefined): boolean =>
  !r.temporary && !!account && r.viewer_name === account;

export interface AgeText {
  key: string;
  args: Record<string, number>;
  warning: boolean;
}

export function ageText(days: number | null): AgeText | null {
  if (days === null || days < 0) return null;
  const d = Math.floor(days);
  const warning = d < 7;
  if (d < 31) return { key: "incoming.newAccount", args: { days: d }, warning };
  if (d < 365) return { key: "incoming.ageMonths", args: { count: Math.floor(d / 30) }, warning };
  return { key: "incoming.ageYears", args: { count: Math.floor(d / 365) }, warning };
}

// The confirmation code as read out: the first three characters, a space, the rest. The engine writes
// it with its space already ("123 456"), so the spaces it carries are taken out first.
export const spacedSas = (sas: string): string => {
  const bare = sas.replace(/\s+/g, "");
  return bare.length > 3 ? `${bare.slice(0, 3)} ${bare.slice(3)}` : bare;
};

// ---- time ----

// A request held until the back end knows the person saw it: its time does not run yet.
export const held = (r: IncomingRequest): boolean => r.awaiting_show && r.deadline_at === null;

export function deadline(r: IncomingRequest, arrivedAt: number): number {
  return r.deadline_at ?? arrivedAt + r.timeout_s * 1000;
}

// Milliseconds left to answer at `now`, never below 0.
export function timeLeft(r: IncomingRequest, arrivedAt: number, now: number): number {
  if (held(r)) return r.timeout_s * 1000;
  return Math.max(0, deadline(r, arrivedAt) - now);
}

// "m:ss" of milliseconds, rounded up to whole seconds.
export function clock(ms: number): string {
  const s = Math.ceil(Math.max(0, ms) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Whether an accept may still go out: held, or the deadline still ahead.
export const canAccept = (r: IncomingRequest, arrivedAt: number, now: number): boolean =>
  held(r) || deadline(r, arrivedAt) > now;

// ---- answers ----

export const CLAIMS = ["bank", "government", "police", "operator", "support", "other"] as const;
export type Claim = (typeof CLAIMS)[number];

export interface Answer {
  accept: boolean;
  perms: string[];
  remember?: boolean;
  block?: { report: boolean; claimed: Claim | null };
}

// The arguments of `engine_answer`, the same on both surfaces.
export type AnswerArgs = {
  req: string;
  accept: boolean;
  perms: string[];
  remember?: boolean;
  block?: { report: boolean; claimed: Claim | null };
};

export function answerArgs(r: IncomingRequest, a: Answer): AnswerArgs {
  const args: AnswerArgs = { req: r.req, accept: a.accept, perms: a.accept ? [...a.perms] : [] };
  if (a.accept && !r.temporary && a.remember !== undefined) args.remember = a.remember;
  if (!a.accept && a.block) args.block = { report: a.block.report, claimed: a.block.claimed };
  return args;
}

export type ErrorKind = "unsupported" | "failed";

// A too old host service answers with an error that names it; anything else may be tried again.
export function errorKind(e: unknown): ErrorKind {
  const s = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return s.includes("host-answer-unsupported") ? "unsupported" : "failed";
}

// The entries a successful answer adds to the local security history.
export interface HistoryEntry {
  kind:
    | "viewer_blocked" | "request_declined" | "report_sent" | "session_accepted" | "request_missed"
    | "password_session" | "password_refused" | "password_stale" | "password_locked" | "blocked_retry";
  subject: string;
  address?: string | null;
  first_contact?: boolean;
  // Where the viewer's datagrams came from ("ip:port"), when the host said: proven by a round trip,
  // or only as the datagrams said.
  from?: string | null;
  from_unverified?: string;
  // The fingerprint of the key the viewer presented.
  key?: string;
  // The subject is the name the viewer's device gives itself.
  self_named?: true;
}

// Whom a request's rows name: the account's name its ticket vouches for, else its device's own.
function subjectOf(r: IncomingRequest): Pick<HistoryEntry, "subject" | "self_named"> {
  if (r.viewer_name !== null) return { subject: r.viewer_name };
  return r.viewer_device ? { subject: r.viewer_device, self_named: true } : { subject: "" };
}

export function historyEntries(r: IncomingRequest, a: Answer): HistoryEntry[] {
  const who = subjectOf(r);
  const from = r.viewer_from ? { from: r.viewer_from } : {};
  if (a.accept) return [{ kind: "session_accepted", ...who, address: r.viewer_address, first_contact: r.first_contact, ...from }];
  const kind = a.block && !r.temporary ? "viewer_blocked" : "request_declined";
  const out: HistoryEntry[] = [{ kind, ...who, address: r.viewer_address, first_contact: r.first_contact, ...from }];
  if (a.block?.report) out.push({ kind: "report_sent", ...who, address: r.viewer_address, ...from });
  return out;
}

// The entry of a request that ran out of time with nobody answering it.
export function missedEntry(r: IncomingRequest): HistoryEntry {
  return {
    kind: "request_missed",
    ...subjectOf(r),
    address: r.viewer_address,
    first_contact: r.first_contact,
    ...(r.viewer_from ? { from: r.viewer_from } : {}),
  };
}

// What this computer's host reports for its security history ("engine-security"): the kinds it may
// report, with the viewer's name and numeric address when known; anything else is no entry.
const HOST_KINDS = new Set(["password_session", "password_refused", "password_stale", "password_locked", "blocked_retry"]);
export function hostSecurityEntry(payload: unknown): HistoryEntry | null {
  const o = payload !== null && typeof payload === "object" ? (payload as Record<string, unknown>) : null;
  if (!o || typeof o.kind !== "string" || !HOST_KINDS.has(o.kind)) return null;
  const text = (v: unknown) => (typeof v === "string" && v ? v : null);
  const address = text(o.address);
  const from = networkAddress(o.from);
  const unproven = networkAddress(o.from_unverified);
  const key = text(o.key);
  return {
    kind: o.kind as HistoryEntry["kind"],
    subject: text(o.subject) ?? "",
    address: address && /^\d{1,20}$/.test(address) ? address : null,
    ...(from ? { from } : {}),
    ...(unproven ? { from_unverified: unproven } : {}),
    ...(key && /^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$/.test(key) ? { key } : {}),
  };
}
