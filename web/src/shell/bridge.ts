// The bridge to the back end, over the shell's script message handler (`window.__QUIL__`): invoke a
// command, channels whose messages arrive in order, listen to events, emit to a window. Outside the
// shell (a plain browser) there is no bridge and every call here does nothing.
export interface ShellBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
  channel(handler: (message: unknown) => void): string;
  // Window-to-window events, where the shell offers them.
  emit?(label: string, event: string, payload: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __QUIL__?: ShellBridge;
    __TERVANE_PILL__?: unknown;
    __TERVANE_INCOMING__?: unknown;
    __TERVANE_OLD_ENGINE__?: boolean;
    // Answers the page's head asked for before the bundle ran ("texts-preload.js").
    __QUIL_EARLY__?: Record<string, Promise<unknown> | undefined>;
    // Set by the shell on a page it loaded again after the page's process ended.
    __QUIL_RESTARTED__?: boolean;
    // The GL renderer's name, where the shell draws the page without GL (no WebGL to ask).
    __QUIL_RENDERER__?: string;
    // Set by the shell on a see-through window: whether the screen cuts the window to its region
    // (no compositor), where a frame drawn in part shows black.
    __QUIL_CUT__?: boolean;
  }
}

// Whether the shell loaded this page again after its process ended, as the page began.
const restarted = typeof window !== "undefined" && window.__QUIL_RESTARTED__ === true;
export const pageRestarted = (): boolean => restarted;
let restartTold = false;
// True once, on a page loaded again: the window says so one time only.
export function takeRestartNotice(): boolean {
  if (!restarted || restartTold) return false;
  restartTold = true;
  return true;
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window !== "undefined" ? window.__QUIL__ : undefined;
}

export const inShell = (): boolean => shellBridge() !== undefined;

export class NoBridge extends Error {
  constructor() {
    super("no bridge");
  }
}

// A command's promise: its JSON result, or rejected with its error value.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = shellBridge();
  if (!b) return Promise.reject(new NoBridge());
  return b.invoke(cmd, args) as Promise<T>;
}

// A command's answer asked for by the page's head before the bundle ran, taken once: later calls
// ask the back end themselves.
export function earlyAnswer(cmd: string): Promise<unknown> | undefined {
  const early = typeof window !== "undefined" ? window.__QUIL_EARLY__ : undefined;
  const answer = early?.[cmd];
  if (early) delete early[cmd];
  return answer;
}

// A channel to hand to a command as an argument; the shell numbers its messages and hands them over
// in order, and releases the channel after its end mark.
export function channel<T>(handler: (message: T) => void): string | undefined {
  return shellBridge()?.channel(handler as (m: unknown) => void);
}

// Listens to a named event; the answer stops listening.
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const b = shellBridge();
  if (!b) return () => {};
  return b.listen(event, (e) => handler(e.payload as T));
}

// An event to the window with that label; answers whether it went out. A shell without
// window-to-window events drops it.
export function emitTo(label: string, event: string, payload: unknown = null): Promise<boolean> {
  const b = shellBridge();
  if (!b?.emit) return Promise.resolve(false);
  return b.emit(label, event, payload).then(
    () => true,
    () => false,
  );
}

// The longest line the back end's log takes from the page.
export const LOG_LIMIT = 2000;

export function clipLog(message: string): string {
  return message.length > LOG_LIMIT ? message.slice(0, LOG_LIMIT) : message;
}

export function debugLog(message: string): void {
  if (!inShell()) return;
  invoke("debug_log", { message: clipLog(message) }).catch(() => {});
}
