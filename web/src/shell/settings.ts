// The front end's settings in the web view's local storage: "tervane." and the key, holding JSON. A
// missing, unreadable or invalid entry reads as the default; storage that cannot be used is ignored.
export const PREFIX = "tervane.";

type Check<T> = (v: unknown) => v is T;
const oneOf =
  <T extends string>(...vs: T[]): Check<T> =>
  (v: unknown): v is T =>
    typeof v === "string" && (vs as string[]).includes(v);
const bool: Check<boolean> = (v: unknown): v is boolean => typeof v === "boolean";

export const SETTINGS = {
  locale: { check: oneOf("system", "ru", "en", "zh"), def: "system" },
  theme: { check: oneOf("system", "light", "dark"), def: "system" },
  animation: { check: oneOf("auto", "high", "economy"), def: "auto" },
  "sidebar-collapsed": { check: bool, def: false },
  "checklist-hidden": { check: bool, def: false },
  "show-current-computer": { check: bool, def: true },
  "computers-view": { check: oneOf("board", "list", "tiles"), def: "board" },
  "auto-update": { check: bool, def: true },
  "update-channel": { check: oneOf("beta", "stable"), def: "beta" },
  autostart: { check: bool, def: true },
  "close-to-tray": { check: bool, def: true },
  "game-mouse": { check: bool, def: true },
  "scroll-speed": { check: oneOf("0.5", "1", "2", "3"), def: "1" },
  smoothing: { check: oneOf("0", "1", "2"), def: "1" },
} as const;

export type SettingKey = keyof typeof SETTINGS;
export type SettingValue<K extends SettingKey> = (typeof SETTINGS)[K]["check"] extends Check<infer T> ? T : never;
export type Settings = { [K in SettingKey]: SettingValue<K> };

export interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function defaultStorage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readRaw(storage: Storage | null, key: string): unknown {
  if (!storage) return undefined;
  try {
    const text = storage.getItem(PREFIX + key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeRaw(storage: Storage | null, key: string, value: unknown): void {
  if (!storage) return;
  try {
    storage.setItem(PREFIX + key, JSON.stringify(value));
  } catch {
    /* full or refused: the setting lives for this page only */
  }
}

export function readSetting<K extends SettingKey>(storage: Storage | null, key: K): SettingValue<K> {
  const setting = SETTINGS[key];
  const v = readRaw(storage, key);
  return ((setting.check as (x: unknown) => boolean)(v) ? v : setting.def) as SettingValue<K>;
}

export function readAll(storage: Storage | null): Settings {
  const out = {} as Record<string, unknown>;
  for (const k of Object.keys(SETTINGS) as SettingKey[]) out[k] = readSetting(storage, k);
  return out as Settings;
}

// Removed when the bundle starts: an older name of the desktop pictures' history.
export function dropRetiredEntries(storage: Storage | null): void {
  try {
    storage?.removeItem(PREFIX + "history.screens");
  } catch {
    /* ignored */
  }
}
