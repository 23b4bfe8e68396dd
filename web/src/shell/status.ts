// The account service's status as the banners read it: its maintenance, and how many reads in a row
// have failed.
export interface Maintenance {
  state: "none" | "scheduled" | "active";
  startsAt: number | null;
  endsAt: number | null;
  message: Record<string, string>;
}

export const STATUS_EVERY_MS = 60_000;
export const NETWORK_EVERY_MS = 15_000;
export const SCHEDULED_AHEAD_MS = 86_400_000;

function time(v: unknown): number | null {
  if (typeof v !== "string" && typeof v !== "number") return null;
  const t = typeof v === "number" ? v : Date.parse(v);
  return Number.isFinite(t) ? t : null;
}

// Only "maintenance" is read; anything unreadable is no maintenance.
export function readMaintenance(status: unknown): Maintenance {
  const m = (status && typeof status === "object" ? (status as { maintenance?: unknown }).maintenance : null) as
    | { state?: unknown; starts_at?: unknown; ends_at?: unknown; message?: unknown }
    | null
    | undefined;
  const none: Maintenance = { state: "none", startsAt: null, endsAt: null, message: {} };
  if (!m || typeof m !== "object") return none;
  const state = m.state === "scheduled" || m.state === "active" ? m.state : "none";
  const message: Record<string, string> = {};
  if (m.message && typeof m.message === "object")
    for (const [k, v] of Object.entries(m.message as Record<string, unknown>)) if (typeof v === "string") message[k] = v;
  return { state, startsAt: time(m.starts_at), endsAt: time(m.ends_at), message };
}

// The message in the interface language, else the Russian one, else none.
export function maintenanceMessage(m: Maintenance, lang: string): string | null {
  return m.message[lang] ?? m.message.ru ?? null;
}

export const maintenanceKey = (m: Maintenance) => `maintenance-${m.startsAt ?? ""}`;

// Which maintenance banner shows: active always; scheduled when it starts within 24 hours (or has
// started) and its start time was not dismissed.
export function maintenanceBanner(m: Maintenance, now: number, dismissed: readonly string[]): "active" | "scheduled" | null {
  if (m.state === "active") return "active";
  if (m.state !== "scheduled" || m.startsAt === null) return null;
  if (m.startsAt - now > SCHEDULED_AHEAD_MS) return null;
  return dismissed.includes(maintenanceKey(m)) ? null : "scheduled";
}

// Reads of the status: a failure keeps the last known status and counts; a good read resets.
export class StatusReads {
  last: unknown = null;
  failures = 0;
  ok(status: unknown) {
    this.last = status;
    this.failures = 0;
  }
  failed() {
    this.failures += 1;
  }
}

export function serverUnreachable(failures: number, internet: boolean, maintenanceActive: boolean): boolean {
  return failures >= 2 && internet && !maintenanceActive;
}

// The invitation's links: the back end's, else the built-in service address's.
export const DEFAULT_API = "https://api.quilmar.app";
export interface DownloadLinks {
  mac: string;
  windows: string;
  linux: string;
}
export function downloadLinksOr(v: unknown): DownloadLinks {
  const o = v as Partial<DownloadLinks> | null;
  if (o && typeof o.mac === "string" && typeof o.windows === "string" && typeof o.linux === "string")
    return { mac: o.mac, windows: o.windows, linux: o.linux };
  return {
    mac: `${DEFAULT_API}/v1/app/download/mac`,
    windows: `${DEFAULT_API}/v1/app/download/windows`,
    linux: `${DEFAULT_API}/v1/app/download/linux`,
  };
}

// What's new: {version, items: [{title, body}]}; anything else is none.
export interface WhatsNew {
  version: string;
  items: { title: string; body: string }[];
}
export function readWhatsNew(v: unknown): WhatsNew | null {
  const o = v as { version?: unknown; items?: unknown } | null;
  if (!o || typeof o !== "object" || typeof o.version !== "string" || !Array.isArray(o.items)) return null;
  const items = o.items
    .filter((i): i is { title: string; body: string } => !!i && typeof i.title === "string" && typeof i.body === "string")
    .map((i) => ({ title: i.title, body: i.body }));
  return { version: o.version, items };
}

// The relay banner: the first relay whose status is not "ok" ("outage" keeps its word, anything else
// reads as "degraded"); none while every relay is fine or the status is unknown.
export function relayProblem(status: unknown): { kind: "outage" | "degraded"; region: string } | null {
  const relays = (status as { relays?: unknown } | null)?.relays;
  if (!Array.isArray(relays)) return null;
  for (const r of relays) {
    const o = r as { region?: unknown; status?: unknown } | null;
    if (!o || typeof o !== "object" || o.status === "ok") continue;
    return { kind: o.status === "outage" ? "outage" : "degraded", region: typeof o.region === "string" ? o.region : "" };
  }
  return null;
}
