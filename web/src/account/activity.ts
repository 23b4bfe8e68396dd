// The account's devices, notifications and security log as the screens read them: the lists built
// from the commands' answers, the outcome of answering a new device, and the rows of the security log.
// Kept apart from the screens so the rules can be tested without a browser.
import { NAME } from "../shell/names";
import type { SecurityEvent } from "../shell/history";
import type { AccountResult } from "./types";

export interface DeviceInfo {
  id: string;
  name: string;
  platform: string;
  status: string;
  // "ddd ddd": passed back to the approval exactly as listed.
  code: string;
  created_at: string;
  last_seen_at: string;
  current: boolean;
}

export interface PendingRequest {
  id: string;
  name: string;
  platform: string;
  code: string;
  at: string;
}

// A failed list: its message is the error kind.
export class ListFailed extends Error {}

function deviceOf(v: unknown): DeviceInfo | null {
  const o = v as Record<string, unknown> | null;
  if (!o || typeof o !== "object") return null;
  const text = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  if (!text("id")) return null;
  return {
    id: text("id"),
    name: text("name"),
    platform: text("platform"),
    status: text("status"),
    code: text("code"),
    created_at: text("created_at"),
    last_seen_at: text("last_seen_at"),
    current: o.current === true,
  };
}

// Pending and active devices in the answer's order; a failed answer throws its kind.
export function devicesFrom(r: AccountResult): DeviceInfo[] {
  if (!r.ok) throw new ListFailed(String(r.error ?? "network"));
  const list = Array.isArray(r.devices) ? r.devices : [];
  return list.map(deviceOf).filter((d): d is DeviceInfo => !!d && (d.status === "pending" || d.status === "active"));
}

export const pendingOf = (devices: DeviceInfo[]): PendingRequest[] =>
  devices
    .filter((d) => d.status === "pending")
    .map((d) => ({ id: d.id, name: d.name, platform: d.platform, code: d.code, at: d.created_at }));

// The request on show: the first one not set aside.
export const requestOnShow = (pending: PendingRequest[], setAside: ReadonlySet<string>): PendingRequest | null =>
  pending.find((p) => !setAside.has(p.id)) ?? null;

// Pending first, then this device, then the most recently seen.
export function sortDevices(list: DeviceInfo[]): DeviceInfo[] {
  const rank = (d: DeviceInfo) => (d.status === "pending" ? 0 : d.current ? 1 : 2);
  return [...list].sort((a, b) => rank(a) - rank(b) || Date.parse(b.last_seen_at || "0") - Date.parse(a.last_seen_at || "0"));
}

// A time the server gave, or null when it is not known: not an ISO 8601 date and time, or not after
// 1970 (a server that does not know writes the empty text, or the epoch). Never shown as a date.
export function knownTime(at: string): Date | null {
  if (!/^\d{4}-\d{2}-\d{2}T/.test(at)) return null;
  const ms = Date.parse(at);
  return Number.isFinite(ms) && ms > 0 ? new Date(ms) : null;
}

// What a device's line tells, each part left out when unknown: its system's label key (none when the
// server names no system), when it was added and, for a device neither waiting nor this one, when it
// was last active.
export function deviceFacts(d: DeviceInfo): { platform: string | null; added: Date | null; seen: Date | null } {
  return {
    platform: d.platform ? platformKey(d.platform) : null,
    added: knownTime(d.created_at),
    seen: d.status === "pending" || d.current ? null : knownTime(d.last_seen_at),
  };
}

const KNOWN_PLATFORMS = ["windows", "macos", "linux", "android", "ios"];
export const platformKey = (p: string) => `devices.platform.${KNOWN_PLATFORMS.includes(p) ? p : "other"}`;
export const platformIcon = (p: string) => (p === "ios" || p === "android" ? "phone" : p === "macos" ? "laptop" : "desktop");

export type Outcome = "allowed" | "denied" | "answered" | "changed" | "pending" | "failed";

// What an answer to a device came to; `r` is null for a rejected call. The devices page has no
// "answered": there a request answered elsewhere is a failure like any other.
export function answerOutcome(approve: boolean, r: AccountResult | null, onPage = false): Outcome {
  if (r?.ok) return approve ? "allowed" : "denied";
  if (r?.error === "not-found" && !onPage) return "answered";
  if (r?.error === "damaged") return "changed";
  // The server lets in, turns away and removes devices only at a computer that holds the book's key.
  if (r?.error === "device-pending") return "pending";
  return "failed";
}

// The first step "second_computer": done with two active devices; a failed list keeps the server's word.
export function secondComputerDone(r: AccountResult | null, serverSaid: boolean): boolean {
  if (!r?.ok || !Array.isArray(r.devices)) return serverSaid;
  return r.devices.filter((d) => (d as { status?: unknown })?.status === "active").length >= 2;
}

// ---- notifications

export const NOTIFICATION_KINDS: Record<string, { body?: boolean; tone: "neutral" | "danger"; icon: "device" | "alert" | "key" }> = {
  "device-pending": { tone: "neutral", icon: "device" },
  "device-approved": { tone: "neutral", icon: "device" },
  "device-denied": { tone: "danger", icon: "alert" },
  "device-recovered": { tone: "neutral", icon: "device" },
  "password-reset": { tone: "neutral", icon: "key" },
  "totp-failed": { body: true, tone: "danger", icon: "alert" },
  "login-throttled": { body: true, tone: "danger", icon: "alert" },
  "delete-failed": { body: true, tone: "danger", icon: "alert" },
};

export interface AccountNotification {
  id: string;
  at: string;
  read: false;
  kind: "account";
  event: string;
  device: string | null;
}

// The shown kinds in the server's order; "unauthorized" is no list at all, any other failure throws.
export function notificationsFrom(r: AccountResult): AccountNotification[] {
  if (!r.ok) {
    if (r.error === "unauthorized") return [];
    throw new ListFailed(String(r.error ?? "network"));
  }
  const out: AccountNotification[] = [];
  for (const v of Array.isArray(r.notifications) ? r.notifications : []) {
    const n = v as Record<string, unknown>;
    if (!n || typeof n.id !== "string" || typeof n.kind !== "string" || !(n.kind in NOTIFICATION_KINDS)) continue;
    out.push({
      id: `account-${n.id}`,
      at: typeof n.at === "string" ? n.at : "",
      read: false,
      kind: "account",
      event: n.kind,
      device: typeof n.device === "string" && n.device ? n.device : null,
    });
  }
  return out;
}

// ---- the security log

export interface LogRow extends SecurityEvent {
  ip: string | null;
  // A network address as the viewer's datagrams gave it, which nothing proved.
  ip_unverified?: string | null;
}

const ACCOUNT_LOG_KINDS = [
  "signup", "login", "login-failed", "login-throttled", "totp-failed", "totp-enabled", "totp-disabled",
  "totp-disable-failed", "password-reset", "device-pending", "device-approved", "device-denied", "device-recovered",
  "device-removed", "delete-failed",
];

export function accountRows(r: AccountResult): LogRow[] {
  if (!r.ok) return [];
  const out: LogRow[] = [];
  for (const v of Array.isArray(r.events) ? r.events : []) {
    const e = v as Record<string, unknown>;
    if (!e || typeof e.id !== "string" || typeof e.at !== "string" || !ACCOUNT_LOG_KINDS.includes(String(e.kind))) continue;
    out.push({
      id: `account-${e.id}`,
      at: e.at,
      kind: String(e.kind).replace(/-/g, "_"),
      subject: typeof e.device === "string" && e.device ? e.device : null,
      address: null,
      count: null,
      first_contact: false,
      ip: typeof e.ip === "string" && e.ip ? e.ip : null,
    });
  }
  return out;
}

// Newest first; at the same time the account's rows come before this computer's.
export function mergeRows(account: LogRow[], local: SecurityEvent[]): LogRow[] {
  const all = [
    ...account.map((r) => ({ r, local: 0 })),
    ...local.map((e) => ({ r: { ...e, ip: e.from ?? null, ip_unverified: e.from_unverified ?? null }, local: 1 })),
  ];
  all.sort((a, b) => Date.parse(b.r.at) - Date.parse(a.r.at) || a.local - b.local);
  return all.map((x) => x.r);
}

export const SHOWN_LOG_KINDS = new Set([
  ...ACCOUNT_LOG_KINDS.map((k) => k.replace(/-/g, "_")),
  "unattended_enabled", "unattended_changed", "unattended_disabled", "requests_on", "requests_off", "address_rotating",
  "address_fixed", "returning_revoked", "viewer_blocked", "viewer_unblocked", "request_declined", "report_sent",
  "bruteforce_blocked", "device_bound", "access_changed", "otp_created", "session_accepted",
  // What this computer's host told of its own: password logins let in or turned away (one turned away
  // because the stored password could not be read among them), a blocked viewer asking again, a
  // request nobody answered in time, and the count of what was turned away beyond the rows a few
  // minutes may add.
  "password_session", "password_refused", "password_stale", "password_locked", "blocked_retry", "request_missed",
  "turned_away_more",
]);

const FROM_IP = new Set(["signup", "login", "login_failed", "login_throttled", "totp_failed", "totp_enabled", "totp_disabled", "totp_disable_failed", "password_reset", "delete_failed"]);
const NAMED = new Set(["device_pending", "device_approved", "device_denied", "device_recovered", "device_removed", "returning_revoked", "viewer_blocked", "viewer_unblocked"]);

// The rows that name a viewer: those of a request or session, and what the host turned away.
const VIEWER_ROWS = new Set(["request_declined", "session_accepted", "viewer_blocked", "password_session", "request_missed"]);
const TURNED_AWAY = new Set(["password_refused", "password_stale", "password_locked", "blocked_retry"]);

// The second line of a row: a key and its arguments, or none. A name that the row holds (a viewer's or
// a device's, never this program's words) is not an argument: the arguments hold NAME in its place and
// `name` has it, for the page to show apart from the row's own facts; `self` says that it is the
// viewer's own word, which no account vouches for.
export function rowDetail(
  row: LogRow,
  address: (digits: string) => string,
): { key: string; args?: Record<string, string | number>; name?: string; self?: true } | null {
  const subject = row.subject ?? "";
  const named = (key: string, args: Record<string, string | number> = {}) =>
    subject ? { key, args: { ...args, subject: NAME }, name: subject } : { key, args };
  const addr = row.address ? address(row.address) : "";
  // A declined request from a viewer whose account vouches for its name: the name and its address.
  if (row.kind === "request_declined" && subject && addr && !row.self_named)
    return named("security.request_declined.detail", { address: addr });
  if (VIEWER_ROWS.has(row.kind) || TURNED_AWAY.has(row.kind)) {
    // Named as the request window names the viewer, as what it calls itself when the name is its own
    // word, with its address, the network address it came from (marked when nothing proved it) and,
    // for what was turned away, how often it tried. Nothing is left waiting for a part that is not there.
    const shape = addr && subject ? "both" : subject ? "name" : addr ? "address" : "none";
    const network = row.ip ? "yes" : row.ip_unverified ? "unverified" : "no";
    const count = row.count ?? 1;
    if (shape === "none" && network === "no" && (VIEWER_ROWS.has(row.kind) || count <= 1)) return null;
    const self = TURNED_AWAY.has(row.kind) || row.self_named ? "yes" : "no";
    const args = { shape, self, address: addr, network, ip: row.ip ?? row.ip_unverified ?? "", count };
    const detail = named("security.viewer.detail", args);
    return self === "yes" && subject ? { ...detail, self: true } : detail;
  }
  switch (row.kind) {
    case "report_sent":
      return addr ? { key: "security.report_sent.detail", args: { address: addr } } : subject ? named("security.named") : null;
    case "bruteforce_blocked":
      return { key: "security.bruteforce_blocked.detail", args: { count: row.count ?? 0, address: addr } };
    case "turned_away_more":
      return { key: "security.turned_away_more.detail", args: { count: row.count ?? 1 } };
    case "device_bound":
      return named("security.device_bound.detail");
    case "unattended_enabled":
      return subject ? named("security.unattended_enabled.detail") : { key: "security.thisComputer" };
    case "access_changed":
      return named("security.access_changed.detail");
  }
  if (FROM_IP.has(row.kind)) return row.ip ? { key: "security.fromIp", args: { ip: row.ip } } : null;
  if (NAMED.has(row.kind)) return subject ? named("security.named") : null;
  return { key: "security.thisComputer" };
}

const DANGER = ["request_declined", "bruteforce_blocked", "viewer_blocked", "password_refused", "password_stale", "blocked_retry", "turned_away_more", "login_failed", "login_throttled", "totp_failed", "totp_disable_failed", "device_denied", "delete_failed"];
const WARNING = ["unattended_enabled", "unattended_changed", "request_missed", "password_session", "password_locked", "totp_disabled", "password_reset", "device_pending", "device_removed"];
const ACCENT = ["device_bound", "signup", "totp_enabled", "device_approved", "device_recovered"];
export function rowTone(kind: string): "danger" | "warning" | "accent" | "encryption" | "neutral" {
  if (DANGER.includes(kind)) return "danger";
  if (WARNING.includes(kind)) return "warning";
  if (ACCENT.includes(kind)) return "accent";
  return kind === "otp_created" ? "encryption" : "neutral";
}
