// The main window's list of requests, followed from "engine-incoming": what each event does to it,
// which request the dialog shows, and when the dialog reports that the request is on screen.
import { readRequest, type IncomingRequest } from "./request";

export interface Entry {
  request: IncomingRequest;
  at: number;
}

export interface ListState {
  entries: Entry[];
  // Reqs this window received as "incoming" (answers go only to these).
  known: Set<string>;
}

export const emptyList = (): ListState => ({ entries: [], known: new Set() });

// What the main window does with an event besides changing the list.
export interface Effects {
  raise: boolean; // bring the main window to the front
  timedOut: boolean; // show the "timed out" toast
  forget: string | null; // drop the req's in-flight mark and error
}

const none: Effects = { raise: false, timedOut: false, forget: null };

// The list after one "engine-incoming" payload; a payload that does not parse changes nothing.
export function applyEvent(s: ListState, payload: unknown, now: number): { state: ListState; effects: Effects } {
  const p = payload !== null && typeof payload === "object" ? (payload as Record<string, unknown>) : null;
  if (!p) return { state: s, effects: none };
  if (p.type === "gone") {
    const req = typeof p.req === "string" ? p.req : null;
    if (!req) return { state: s, effects: none };
    const known = new Set(s.known);
    known.delete(req);
    return {
      state: { entries: s.entries.filter((e) => e.request.req !== req), known },
      effects: { raise: false, timedOut: p.reason === "timeout", forget: req },
    };
  }
  const r = readRequest(p.request);
  if (!r) return { state: s, effects: none };
  if (p.type === "incoming") {
    if (p.window === true) return { state: s, effects: none };
    const known = new Set(s.known).add(r.req);
    const i = s.entries.findIndex((e) => e.request.req === r.req);
    const entries =
      i >= 0
        ? s.entries.map((e, j) => (j === i ? { ...e, request: r } : e))
        : [...s.entries, { request: r, at: r.received_at ?? now }];
    return { state: { entries, known }, effects: { ...none, raise: true } };
  }
  if (p.type === "update") {
    const entries = s.entries.map((e) =>
      e.request.req === r.req
        ? { ...e, request: r.window_revision === null ? { ...r, window_revision: e.request.window_revision } : r }
        : e,
    );
    return { state: { ...s, entries }, effects: none };
  }
  return { state: s, effects: none };
}

// The list once an answer for req went through.
export function removeReq(s: ListState, req: string): ListState {
  const known = new Set(s.known);
  known.delete(req);
  return { entries: s.entries.filter((e) => e.request.req !== req), known };
}

// How many wait behind the shown request.
export function queuedBehind(s: ListState): number {
  const head = s.entries[0];
  if (!head) return 0;
  return Math.max(0, s.entries.length - 1, (head.request.queue_size ?? 1) - 1);
}

export interface PresentCheck {
  opened: boolean;
  shownReq: string | null;
  visible: boolean;
  animating: boolean;
  hasSize: boolean;
}

// The req and revision to report as on screen now, or null: only a held request the dialog shows,
// fully opened and visible.
export function presentNow(s: ListState, c: PresentCheck): { req: string; revision: string } | null {
  const head = s.entries[0]?.request;
  if (!head || !head.awaiting_show || head.window_revision === null) return null;
  if (!c.opened || c.shownReq !== head.req || !c.visible || c.animating || !c.hasSize) return null;
  if (!s.known.has(head.req)) return null;
  return { req: head.req, revision: head.window_revision };
}
