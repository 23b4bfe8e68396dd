// Inside the shell the page's troubles go to the back end's log: uncaught errors, unhandled
// rejections, visibility changes and console errors, each cut to the log's limit.
import { debugLog, inShell } from "./bridge";

export function errorLine(message: string, file: string, line: number): string {
  return `${message} (${file}:${line})`;
}

export function rejectionLine(reason: unknown): string {
  if (reason instanceof Error) return `unhandled: ${reason.stack || reason.message}`;
  const r = reason as { stack?: unknown; message?: unknown } | null;
  if (r && typeof r.stack === "string") return `unhandled: ${r.stack}`;
  if (r && typeof r.message === "string") return `unhandled: ${r.message}`;
  return `unhandled: ${String(reason)}`;
}

export type Modality = "keyboard" | "pointer";
let modality: Modality = "pointer";
export const lastModality = () => modality;

export function installDiagnostics(): void {
  window.addEventListener("keydown", () => (modality = "keyboard"), true);
  window.addEventListener("pointerdown", () => (modality = "pointer"), true);
  if (!inShell()) return;
  window.addEventListener("error", (e) => debugLog(errorLine(e.message, e.filename, e.lineno)));
  window.addEventListener("unhandledrejection", (e) => debugLog(rejectionLine(e.reason)));
  document.addEventListener("visibilitychange", () => debugLog(`visibility ${document.visibilityState}`));
  debugLog(`started, visibility ${document.visibilityState}`);
  const original = console.error.bind(console);
  console.error = (...args: unknown[]) => {
    original(...args);
    try {
      debugLog(args.map((a) => (a instanceof Error ? a.message : typeof a === "string" ? a : JSON.stringify(a))).join(" "));
    } catch {
      /* a failure to forward is ignored */
    }
  };
  document.addEventListener("contextmenu", (e) => e.preventDefault());
}
