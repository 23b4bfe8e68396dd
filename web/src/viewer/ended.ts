// How a session ended, as the window says it. Apart from the session events' handling (./events),
// which comes later than the first view: the window needs these from its start.
import type { Args } from "../i18n/format";

export const HOST_ID = "@host";

// Why a session ended: the person pressed End ("you"), the other computer ended it ("other"), the
// connection fell silent ("lost"), or the engine did not say which of the last two ("remote").
export type EndReason = "you" | "other" | "lost" | "remote";

// The reason an "engine-session-ended" event carries, for a session this window did not end itself.
export function endReasonOf(reason: unknown): EndReason {
  return reason === "remote" ? "other" : reason === "lost" ? "lost" : reason === "you" ? "you" : "remote";
}

// The ended dialog's line for a reason.
export const endedLineKey = (r: EndReason): string =>
  r === "you" ? "connect.ended.you" : r === "other" ? "connect.ended.other" : r === "lost" ? "connect.ended.lost" : "connect.ended.remote";

// What the host's window says when its own session ended other than by its End (which says so
// itself): who ended it or that the connection was lost, naming the viewer as the window knew it.
export function hostEndedToast(reason: unknown, name: string): { key: string; args: Args } | null {
  if (!name) return null;
  if (reason === "remote") return { key: "session.ended.other", args: { name } };
  if (reason === "lost") return { key: "session.ended.lost", args: { name } };
  return null;
}
