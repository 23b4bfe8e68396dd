// One-time help on the receiving side without a page: the assistance status as the screens read it,
// how a new payload merges into the one held, what the side panel shows, and the report's limits.
import { groupDigits } from "../shell/palette";

export const STATES = ["idle", "inviting", "claimed", "approved", "active", "ending", "ended"] as const;
export type HelpState = (typeof STATES)[number];

export interface ReportDraft {
  claimed: string | null;
  details: string;
}

export interface HelpStatus {
  id: string;
  state: HelpState;
  code: string | null;
  expires_at: number | null;
  expired: boolean;
  helper: string | null;
  host: unknown;
  report_available: boolean | null;
  report_sent: boolean;
  report_pending: boolean;
  report_draft: ReportDraft | null;
}

const obj = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

// The status in a payload; null for one that does not parse (no id or an unknown state).
export function readHelpStatus(v: unknown): HelpStatus | null {
  const o = obj(v);
  if (!o || typeof o.id !== "string" || !o.id) return null;
  const state = STATES.find((s) => s === o.state);
  if (!state) return null;
  const draft = obj(o.report_draft);
  return {
    id: o.id,
    state,
    code: typeof o.code === "string" && /^\d+$/.test(o.code) ? o.code : null,
    expires_at: typeof o.expires_at === "number" && Number.isFinite(o.expires_at) ? o.expires_at : null,
    expired: o.expired === true,
    helper: typeof obj(o.helper)?.email === "string" ? (obj(o.helper)!.email as string) : null,
    host: o.host ?? null,
    report_available: typeof o.report_available === "boolean" ? o.report_available : null,
    report_sent: o.report_sent === true,
    report_pending: o.report_pending === true,
    report_draft: draft
      ? { claimed: typeof draft.claimed === "string" ? draft.claimed : null, details: typeof draft.details === "string" ? draft.details : "" }
      : null,
  };
}

// The held status after a payload for the current id: an end, an expiry and a sent report stay.
export function mergeStatus(held: HelpStatus | null, next: HelpStatus, currentId: string | null): HelpStatus | null {
  if (next.id !== currentId) return held;
  if (!held || held.id !== next.id) return next;
  const sent = held.report_sent || next.report_sent;
  return {
    ...next,
    state: held.state === "ended" ? "ended" : next.state,
    expired: held.expired || next.expired,
    report_sent: sent,
    report_pending: next.report_pending && !sent,
  };
}

// This computer's host status in a payload, when it belongs to the payload's own assistance: it then
// replaces the front end's cached one (the pill follows the helper's session from it).
export function hostOfStatus(s: HelpStatus): unknown {
  const h = obj(s.host);
  return h && h.assistance_id === s.id ? h : null;
}

export interface Panel {
  usable: boolean;
  expired: boolean;
  ended: boolean;
  code: string | null; // grouped, while usable
  remaining: number; // milliseconds
  statusKey: string;
  showNew: boolean;
}

export type Busy = "startup" | "ending" | "report" | null;

export function panelOf(s: HelpStatus | null, busy: Busy, error: boolean, now: number): Panel {
  const waiting = s !== null && (s.state === "inviting" || s.state === "claimed");
  const remaining = s?.expires_at != null ? Math.max(0, s.expires_at * 1000 - now) : 0;
  const usable = waiting && !s!.expired && remaining > 0 && s!.code !== null;
  const expired = !!s && (s.expired || (waiting && remaining === 0));
  const ended = !!s && s.state === "ended" && !expired;
  const statusKey =
    busy === "ending"
      ? "guest.ending"
      : busy === "startup"
        ? "guest.startup"
        : error
          ? "guest.error"
          : ended
            ? "guest.ended"
            : expired
              ? "guest.expired"
              : s?.state === "active"
                ? "guest.active"
                : s?.state === "claimed" || s?.state === "approved"
                  ? "guest.claimed"
                  : "guest.inviting";
  return {
    usable,
    expired,
    ended,
    code: usable ? groupDigits(s!.code!) : null,
    remaining,
    statusKey,
    showNew: ended || expired || error,
  };
}

export const REPORT_DETAILS_BYTES = 2000;

// Details longer than 2000 bytes in UTF-8 cannot be sent.
export const detailsFit = (details: string): boolean => new TextEncoder().encode(details).length <= REPORT_DETAILS_BYTES;

// A report counts only when the answer acknowledges it in full.
export function reportAcknowledged(answer: unknown): boolean {
  const o = obj(answer);
  return !!o && !!o.stored && !!o.report_id && !!o.stored_at;
}
