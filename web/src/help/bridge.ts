// The remote-help commands as the screens use them; outside the shell every call fails with
// "assistance-unavailable" and help is offered as unavailable.
import { inShell, invoke, listen } from "../shell/bridge";
import type { ReportDraft } from "./status";

const unavailable = () => Promise.reject(new Error("assistance-unavailable"));

export const assistance = {
  capabilities: (): Promise<{ available: boolean; ttl_seconds: number }> =>
    inShell()
      ? invoke<{ available?: unknown; ttl_seconds?: unknown }>("assistance_capabilities").then((c) => ({
          available: c?.available === true,
          ttl_seconds: typeof c?.ttl_seconds === "number" ? c.ttl_seconds : 600,
        }))
      : Promise.resolve({ available: false, ttl_seconds: 600 }),
  status: (): Promise<unknown> => (inShell() ? invoke("assistance_status") : unavailable()),
  start: (): Promise<unknown> => (inShell() ? invoke("assistance_start") : unavailable()),
  end: (): Promise<unknown> => (inShell() ? invoke("assistance_end") : unavailable()),
  report: (draft: ReportDraft, id: string): Promise<unknown> =>
    inShell() ? invoke("assistance_report", { id, claimed: draft.claimed, details: draft.details }) : unavailable(),
  listen: (handler: (payload: unknown) => void): (() => void) => listen<unknown>("assistance-state", handler),
};
