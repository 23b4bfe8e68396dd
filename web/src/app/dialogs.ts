// Which of the frame's own dialogs is open; screens deep in the frame open one through this context.
import { createContext, useContext } from "react";
import type { EndedSession } from "../viewer/useViewer";
import type { Computer } from "./adapters";

export type FrameDialog =
  | { kind: "add"; group?: string | null }
  | { kind: "edit"; computer: Computer }
  | { kind: "details"; computer: Computer }
  | { kind: "remove"; computer: Computer }
  | { kind: "group" }
  | { kind: "ended"; ended: EndedSession }
  | { kind: "support" }
  | { kind: "checklist" }
  // The unattended-access set-up of this computer (the settings' access section opens its own).
  | { kind: "unattended" };

export const FrameDialogs = createContext<(d: FrameDialog) => void>(() => {});
export const useOpenDialog = () => useContext(FrameDialogs);

// Fired when an invitation was copied: the first steps are read again.
export const INVITED_EVENT = "tervane:invited";

// The note that a session ended speaks of the session before: a session that starts while it is up
// (an agent's, a connect from the palette) is not left running under it. `before` and `now` are the
// ids of the sessions; the dialog kept, or none.
export function dialogAfterSessions(dialog: FrameDialog | null, before: readonly string[], now: readonly string[]): FrameDialog | null {
  if (dialog?.kind !== "ended") return dialog;
  // The ended session's own start, seen after its end (a session that ended at once), is no new one.
  return now.some((id) => !before.includes(id) && id !== dialog.ended.id) ? null : dialog;
}
