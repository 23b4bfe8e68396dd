// The pill window's heartbeat: while a remote-help session runs, `assistance_indicator` every 2 s
// confirms to the back end that the person can still see and end it (after 6 s without one the back
// end ends the session). Browser engines slow or stop the timers of a hidden page (the pill behind a
// full-screen window, a minimised main window), so the beat runs from several sources at once: the
// page's own timer, a worker's timer (workers are not throttled with their page), and a beat at once
// whenever the page wakes (shown again, focused). A source fires only a beat that is due, so
// together they never beat more often than every 2 s.

export const BEAT_MS = 2000;
// A beat counts as due a little early, so two sources drifting apart do not skip a whole period.
const SLACK_MS = 250;

export interface TickSource {
  // Calls `fn` every `ms` until the answer is called; null when the source cannot run here.
  every(ms: number, fn: () => void): (() => void) | null;
}

export interface HeartbeatDeps {
  beat(id: string): Promise<unknown>;
  now(): number;
  sources: TickSource[];
  // Calls `fn` whenever the page wakes; the answer stops it.
  onWake(fn: () => void): () => void;
}

// Starts beating for the assistance `id` at once; the answer stops it.
export function startHeartbeat(id: string, deps: HeartbeatDeps): () => void {
  let last = -Infinity;
  let stopped = false;
  const beat = () => {
    if (stopped) return;
    const now = deps.now();
    if (now - last < BEAT_MS - SLACK_MS) return;
    last = now;
    deps.beat(id).catch(() => {});
  };
  beat();
  const stops = deps.sources.map((s) => s.every(BEAT_MS, beat)).filter((s): s is () => void => s !== null);
  const offWake = deps.onWake(beat);
  return () => {
    stopped = true;
    stops.forEach((s) => s());
    offWake();
  };
}

export const pageTimer: TickSource = {
  every(ms, fn) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};

// A timer in a dedicated worker: its ticks arrive while the page is hidden.
export const workerTimer: TickSource = {
  every(ms, fn) {
    let w: Worker;
    try {
      w = new Worker(new URL("./tick.worker.ts", import.meta.url), { type: "module" });
    } catch {
      return null;
    }
    w.onmessage = () => fn();
    w.onerror = () => w.terminate();
    w.postMessage(ms);
    return () => w.terminate();
  },
};

export function pageWakes(fn: () => void): () => void {
  const onVisible = () => document.visibilityState === "visible" && fn();
  document.addEventListener("visibilitychange", onVisible);
  window.addEventListener("focus", fn);
  window.addEventListener("pageshow", fn);
  return () => {
    document.removeEventListener("visibilitychange", onVisible);
    window.removeEventListener("focus", fn);
    window.removeEventListener("pageshow", fn);
  };
}
