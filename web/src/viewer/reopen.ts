// The sessions a page finds running when the shell loaded it again after its process ended: the
// back end's open views ("engine_views") read into the tabs the page had, named from the book.
import type { BookComputer } from "./book";
import { parseControl } from "./control";
import type { NewSession, Session } from "./sessions";

export interface OpenView {
  id: string;
  address: string;
  computer: string | null;
  agent: string | null;
  // The name of the attempt that opened it (which cancels it), for one the page named.
  attempt: string | null;
  connected: boolean;
  relay: boolean;
  runningMs: number;
  // Its picture was in front (its tab was the one shown) when the page went away.
  shown: boolean;
  // Its picture was in front at least once: a view that connected while the page was down never was.
  everShown: boolean;
  // The last value of each control that describes the session, in the order first heard: the page
  // takes them as if it had heard them.
  state: [string, string][];
}

// How often, and how many times, a page loaded again asks for views that were still connecting.
export const REOPEN_EVERY_MS = 2_000;
export const REOPEN_TRIES = 60;

// The answer of "engine_views"; entries that do not read are left out.
export function readOpenViews(v: unknown): OpenView[] {
  if (!Array.isArray(v)) return [];
  const out: OpenView[] = [];
  for (const x of v) {
    if (!x || typeof x !== "object") continue;
    const o = x as Record<string, unknown>;
    if (typeof o.id !== "string" || !o.id || typeof o.address !== "string") continue;
    const state = Array.isArray(o.state)
      ? o.state.filter((kv): kv is [string, string] => Array.isArray(kv) && kv.length === 2 && typeof kv[0] === "string" && typeof kv[1] === "string")
      : [];
    out.push({
      id: o.id,
      address: o.address,
      computer: typeof o.computer === "string" && o.computer ? o.computer : null,
      agent: typeof o.agent === "string" && o.agent ? o.agent : null,
      attempt: typeof o.attempt === "string" && o.attempt ? o.attempt : null,
      connected: o.connected === true,
      relay: o.relay === true,
      runningMs: typeof o.runningMs === "number" && Number.isFinite(o.runningMs) && o.runningMs > 0 ? o.runningMs : 0,
      shown: o.shown === true,
      everShown: o.everShown === true,
      state,
    });
  }
  return out;
}

// The tab of a running view as the connect flow would have opened it: the book's computer (by id,
// else by address) gives its name, kind and system.
export function reopenedTab(v: OpenView, computers: readonly BookComputer[]): NewSession {
  const c = v.computer ? computers.find((x) => x.id === v.computer) : computers.find((x) => x.address === v.address);
  const computerId = v.computer ?? c?.id;
  return {
    id: v.id,
    target: { address: v.address || c?.address || "", ...(computerId ? { computerId } : {}), ...(c?.name ? { name: c.name } : {}) },
    ...(c?.kind ? { kind: c.kind } : {}),
    ...(c?.os ? { os: c.os } : {}),
    ...(c?.rttMs ? { rttMs: c.rttMs } : {}),
    path: v.relay ? "relay" : "direct",
    agent: v.agent,
  };
}

// The picture's size among a view's held controls: known before the tab is first laid out, its screen
// area takes the picture's proportions at once, and the picture window, already in its place, is not
// moved and resized on the way (a still remote screen would leave it showing a stale frame).
export function heldPicture(state: readonly [string, string][]): Session["picture"] {
  let picture: Session["picture"] = null;
  for (const [key, value] of state) {
    const c = key === "size" ? parseControl(key, value) : null;
    if (c && c.key === "size") picture = c.value;
  }
  return picture;
}
