// The read state of the notifications menu: the ids of read items in the settings store's entry
// "notifications.read", the newest 300. An item's id changes with what it says, so a changed item
// shows as unread again.
import { inShell, invoke } from "./bridge";
import { readRaw, writeRaw, type Storage } from "./settings";
import type { Maintenance } from "./status";
import type { UpdateState } from "./updates";

export const READ_KEY = "notifications.read";
export const KEEP_READ = 300;

export function readIds(storage: Storage | null): string[] {
  const v = readRaw(storage, READ_KEY);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(-KEEP_READ) : [];
}

// The list with `ids` added as the newest, each id once, at most 300 kept.
export function withRead(read: readonly string[], ids: readonly string[]): string[] {
  const fresh = read.filter((x) => !ids.includes(x));
  return [...fresh, ...ids.filter((x, i) => ids.indexOf(x) === i)].slice(-KEEP_READ);
}

export function markRead(storage: Storage | null, ids: readonly string[]): string[] {
  const next = withRead(readIds(storage), ids);
  writeRaw(storage, READ_KEY, next);
  return next;
}

export const updateItemId = (s: UpdateState): string | null =>
  s.kind === "available" ? `update-${s.update.version}` : s.kind === "ready" ? `update-${s.update.version}-ready` : null;

export const maintenanceItemId = (m: Maintenance): string | null =>
  m.state === "none" ? null : `maintenance-${m.state}-${m.startsAt ?? ""}`;

// A desktop notification: the system's service inside the shell, the page's own API in a browser
// (asking for permission once). Answers whether it was shown; every failure answers false.
export async function showNotification(title: string, body = ""): Promise<boolean> {
  try {
    if (inShell()) {
      await invoke("plugin:notification|notify", { title, body });
      return true;
    }
    if (typeof Notification === "undefined") return false;
    const allowed = Notification.permission === "granted" || (Notification.permission !== "denied" && (await Notification.requestPermission()) === "granted");
    if (!allowed) return false;
    new Notification(title, body ? { body } : undefined);
    return true;
  } catch {
    return false;
  }
}
