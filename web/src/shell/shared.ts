// The five settings a person's devices share through the address book's "settings" member. The book
// names two of them differently from the local store.
import { SETTINGS, type SettingKey } from "./settings";

export const SHARED: Record<string, SettingKey> = {
  locale: "locale",
  theme: "theme",
  smoothing: "smoothing",
  scrollSpeed: "scroll-speed",
  gameMouse: "game-mouse",
};
export type SharedName = keyof typeof SHARED;
type Values = Record<string, unknown>;

const valid = (name: string, v: unknown) =>
  name in SHARED && (SETTINGS[SHARED[name]!].check as (x: unknown) => boolean)(v);
const same = (a: unknown, b: unknown) => a === b;

// One read of the book's shared settings against the local ones.
//   apply: the book's valid values that differ from the local ones (set locally);
//   send: on the first read after unlocking only, the local values the book lacks, when valid and
//         not the setting's default (one save).
export function readPlan(book: unknown, local: Values, first: boolean): { apply: Values; send: Values } {
  const shared = typeof book === "object" && book !== null && !Array.isArray(book) ? (book as Values) : {};
  const apply: Values = {};
  const send: Values = {};
  for (const [name, key] of Object.entries(SHARED)) {
    const there = shared[name];
    if (there !== undefined) {
      if (valid(name, there) && !same(there, local[name])) apply[name] = there;
    } else if (first && valid(name, local[name]) && !same(local[name], SETTINGS[key].def)) send[name] = local[name];
  }
  return { apply, send };
}

// A local change after the first read: the settings whose new value is valid and differs both from
// the value it had before and from the book's value last seen (one save of them all).
export function changePlan(before: Values, after: Values, lastSeen: Values): Values {
  const send: Values = {};
  for (const name of Object.keys(SHARED)) {
    const v = after[name];
    if (valid(name, v) && !same(v, before[name]) && !same(v, lastSeen[name])) send[name] = v;
  }
  return send;
}

// The local settings under the book's names.
export function sharedOf(settings: Record<string, unknown>): Values {
  const out: Values = {};
  for (const [name, key] of Object.entries(SHARED)) out[name] = settings[key];
  return out;
}
