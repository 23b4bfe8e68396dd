// What the remote computer tells a session ("engine-session-control" {id, key, value}): each key's
// value parsed strictly (a value that does not parse is ignored), the version comparison and the
// file sizes of the toasts.

export interface FileItem {
  name: string;
  kind: string;
  size: number;
}
export interface FilesOffer {
  items: FileItem[];
  offer: number;
  paste: boolean;
}
export interface TransferUpdate {
  dir: "send" | "save";
  n: number;
  copy?: number;
  begin: boolean;
  kind: string;
  state: "run" | "done" | "failed" | "cancelled";
  got: number;
  total: number;
  path?: string;
  error?: number;
}
export interface DropResult {
  error: string | null;
  items: number;
}
export interface Displays {
  count: number;
  display: number | "all";
  allowAll: boolean;
}
export interface PairValue {
  name: string;
  secret: string;
  host_key: string;
}

export type Control =
  | { key: "files"; value: FilesOffer }
  | { key: "transfer"; value: TransferUpdate }
  | { key: "dropped"; value: DropResult }
  | { key: "ctrl-alt-del"; value: string }
  | { key: "input"; value: string }
  | { key: "idle"; value: number }
  | { key: "elevated"; value: { on: boolean; window: string } }
  | { key: "mouse-lock"; value: "on" | "released" }
  | { key: "displays"; value: Displays }
  | { key: "address"; value: { rotating: boolean } }
  | { key: "pair"; value: PairValue | null }
  | { key: "cursor"; value: string | null }
  | { key: "size"; value: { width: number; height: number } }
  | { key: "version"; value: string }
  // null: a system this viewer does not know (nothing is offered that only a known one takes).
  | { key: "os"; value: "mac" | "windows" | "linux" | null }
  | { key: "device"; value: "laptop" | "desktop" };

function json(value: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(value);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
// A transfer's error: the engine's code, or the back end's text for a save asked of a session that is
// no longer there, which is the code of a session that went away.
const SESSION_GONE = 20;
const transferError = (v: unknown): number | undefined => (v === "no such session" ? SESSION_GONE : num(v));
const HEX64 = /^[0-9a-f]{64}$/;
const U32_MAX = 4294967295;

// The key's value as the session's handling reads it, or null when the value does not parse.
export function parseControl(key: string, value: unknown): Control | null {
  if (typeof value !== "string") return null;
  switch (key) {
    case "files": {
      const o = json(value);
      if (!o || !Array.isArray(o.items)) return null;
      const items: FileItem[] = [];
      for (const it of o.items) {
        if (!it || typeof it !== "object") return null;
        const i = it as Record<string, unknown>;
        if (typeof i.name !== "string" || !i.name) return null;
        items.push({ name: i.name, kind: typeof i.kind === "string" ? i.kind : "file", size: Math.max(0, num(i.size) ?? 0) });
      }
      const offer = num(o.offer);
      if (!items.length || offer === undefined) return null;
      return { key, value: { items, offer, paste: o.paste === true } };
    }
    case "transfer": {
      const o = json(value);
      if (!o) return null;
      const send = num(o.send);
      const save = num(o.save);
      const state = o.state;
      if ((send === undefined) === (save === undefined)) return null;
      if (state !== "run" && state !== "done" && state !== "failed" && state !== "cancelled") return null;
      const copy = num(o.copy);
      if (copy !== undefined && (copy < 1 || copy > U32_MAX || !Number.isInteger(copy))) return null;
      return {
        key,
        value: {
          dir: send !== undefined ? "send" : "save",
          n: (send ?? save)!,
          ...(copy !== undefined ? { copy } : {}),
          begin: o.begin === true,
          kind: typeof o.kind === "string" ? o.kind : "",
          state,
          got: Math.max(0, num(o.got) ?? 0),
          total: Math.max(0, num(o.total) ?? 0),
          ...(typeof o.path === "string" && o.path ? { path: o.path } : {}),
          ...(transferError(o.error) !== undefined ? { error: transferError(o.error) } : {}),
        },
      };
    }
    case "dropped": {
      const o = json(value);
      if (!o) return null;
      return { key, value: { error: typeof o.error === "string" && o.error ? o.error : null, items: Math.max(0, num(o.items) ?? 0) } };
    }
    case "ctrl-alt-del":
    case "input":
      return value ? { key, value } : null;
    case "idle":
      return /^\d{1,9}$/.test(value) ? { key, value: Number(value) } : null;
    case "elevated":
      if (value === "0") return { key, value: { on: false, window: "" } };
      if (value === "1" || value.startsWith("1 ")) return { key, value: { on: true, window: value.slice(2).trim() } };
      return null;
    case "mouse-lock":
      return value === "on" || value === "released" ? { key, value } : null;
    case "displays": {
      const m = /^(\d{1,2})\s+(all|\d{1,2})\s+(\S+)$/.exec(value.trim());
      if (!m) return null;
      const count = Number(m[1]);
      const allowAll = m[3] === "1";
      if (count < 1 || count > 16) return null;
      if (m[2] === "all") return allowAll ? { key, value: { count, display: "all", allowAll } } : null;
      const d = Number(m[2]);
      return d < count ? { key, value: { count, display: d, allowAll } } : null;
    }
    case "address":
      return { key, value: { rotating: value === "rotating" } };
    case "pair": {
      if (value === "") return { key, value: null };
      const o = json(value);
      if (!o || typeof o.secret !== "string" || typeof o.host_key !== "string") return null;
      if (!HEX64.test(o.secret) || !HEX64.test(o.host_key)) return null;
      return { key, value: { name: typeof o.name === "string" ? o.name : "", secret: o.secret, host_key: o.host_key } };
    }
    case "cursor": {
      if (value === "none") return { key, value: "none" };
      const m = /^(\d{1,3}) (\d{1,3}) (data:image\/png;base64,[A-Za-z0-9+/]+=*)$/.exec(value);
      return { key, value: m ? `url("${m[3]}") ${Number(m[1])} ${Number(m[2])}, default` : null };
    }
    case "size": {
      const m = /^(\d{1,6})x(\d{1,6})$/.exec(value);
      if (!m || Number(m[1]) <= 0 || Number(m[2]) <= 0) return null;
      return { key, value: { width: Number(m[1]), height: Number(m[2]) } };
    }
    case "version":
      return { key, value };
    case "os":
      return { key, value: value === "mac" || value === "windows" || value === "linux" ? value : null };
    case "device":
      return value === "laptop" || value === "desktop" ? { key, value } : null;
    default:
      return null;
  }
}

// Up to three dot-separated numbers (missing ones 0) and a pre-release number after a hyphen (its
// digits; a version without one is larger than any of its pre-releases).
export function versionParts(v: string): number[] {
  const [main = "", ...pre] = v.trim().split("-");
  const nums = main.split(".").slice(0, 3).map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  while (nums.length < 3) nums.push(0);
  const digits = pre.join("-").replace(/\D/g, "");
  nums.push(pre.length ? (digits ? Number(digits) : 0) : Number.POSITIVE_INFINITY);
  return nums;
}

export function compareVersions(a: string, b: string): number {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 4; i++) if (x[i] !== y[i]) return x[i]! < y[i]! ? -1 : 1;
  return 0;
}

export const isOlder = (remote: string, mine: string): boolean => !remote.trim() || compareVersions(remote, mine) < 0;

// Whether copy `next` is older than `last` (numbers wrap at 2^32).
export function olderCopy(next: number, last: number): boolean {
  return (next - last + 2 ** 32) % 2 ** 32 >= 2 ** 31;
}

// A size for the toasts: GB and MB with one decimal, whole kB from a kilobyte, bytes below (a small
// file of 41 bytes is no "1 kB").
export function sizeText(bytes: number, t: (k: string, a?: Record<string, string | number>) => string, locale: string): string {
  const one = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  if (bytes >= 1e9) return t("viewer.files.gb", { size: one.format(bytes / 1e9) });
  if (bytes >= 1e6) return t("viewer.files.mb", { size: one.format(bytes / 1e6) });
  if (bytes < 1000) return t("viewer.files.bytes", { size: Math.max(0, Math.round(bytes)) });
  return t("viewer.files.kb", { size: Math.round(bytes / 1000) });
}
