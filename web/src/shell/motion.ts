// Motion level and the machine's tier: how much the interface animates.
export type MotionLevel = "full" | "reduced" | "off";
export type Tier = "a" | "b" | "c";
export type AnimationSetting = "auto" | "high" | "economy";
export type Platform = "macos" | "windows" | "linux" | "other";

export function motionLevel(urlMotion: string | null, prefersReduced: boolean): MotionLevel {
  if (urlMotion === "off") return "off";
  return prefersReduced ? "reduced" : "full";
}

const SOFTWARE = /llvmpipe|softpipe|swiftshader|microsoft basic render/i;

export function machineTier(renderer: string | null, platform: Platform): Tier {
  if (renderer && SOFTWARE.test(renderer)) return "c";
  return platform === "linux" ? "b" : "a";
}

const worse = (a: Tier, b: Tier): Tier => (a > b ? a : b);

export function effectiveTier(setting: AnimationSetting, machine: Tier, stutters: number): Tier {
  if (setting === "high") return "a";
  if (setting === "economy" || stutters >= 2) return "c";
  if (stutters === 1) return worse(machine, "b");
  return machine;
}

const VERDICT_INTERVALS = 60;

// With at least 60 frame intervals, a 95th percentile above 20 ms is a stutter; fewer say nothing.
export function isStutter(intervals: number[]): boolean | null {
  if (intervals.length < VERDICT_INTERVALS) return null;
  const sorted = [...intervals].sort((a, b) => a - b);
  const p95 = sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.95) - 1)]!;
  return p95 > 20;
}

// A screen with heavy animation asks for its frames to be watched for about a second; a page that
// drops frames is watched a little longer, until it has given the intervals a verdict needs, but never
// longer than `MEASURE_MAX_MS` (a page that slow says nothing).
export const MEASURE_MS = 1000;
export const MEASURE_MAX_MS = 2000;

type FrameRequest = (f: (t: number) => void) => number;

// The intervals between the animation frames of one measurement.
export function frameIntervals(frame: FrameRequest = (f) => requestAnimationFrame(f)): Promise<number[]> {
  return new Promise((resolve) => {
    const out: number[] = [];
    let first = -1;
    let last = -1;
    const step = (t: number) => {
      if (first < 0) first = t;
      else out.push(t - last);
      last = t;
      const spent = t - first;
      if ((spent >= MEASURE_MS && out.length >= VERDICT_INTERVALS) || spent >= MEASURE_MAX_MS) resolve(out);
      else frame(step);
    };
    frame(step);
  });
}

// The page's stutters, counted for its life: a screen with heavy animation asks for a measurement,
// which runs only with full motion and the "auto" setting, one at a time. `changed` hears the count.
export class StutterWatch {
  count = 0;
  private running = false;

  constructor(
    private readonly changed: (count: number) => void,
    private readonly measure: () => Promise<number[]> = () => frameIntervals(),
  ) {}

  ask(level: MotionLevel, setting: AnimationSetting): Promise<void> {
    if (this.running || level !== "full" || setting !== "auto") return Promise.resolve();
    this.running = true;
    return this.measure().then(
      (intervals) => {
        this.running = false;
        if (isStutter(intervals) !== true) return;
        this.count += 1;
        this.changed(this.count);
      },
      () => void (this.running = false),
    );
  }
}

export function platformOf(ua: string, platform: string): Platform {
  if (/Mac/i.test(platform) || /Mac OS X/.test(ua)) return "macos";
  if (/Win/i.test(platform) || /Windows/.test(ua)) return "windows";
  if (/Linux/i.test(platform) || /Linux/.test(ua)) return "linux";
  return "other";
}

// The renderer's name as the web view reports it, when it tells. Opening the WebGL context for it
// takes tens of milliseconds, so the app asks once the first view is up; the context is given back.
// A page the shell draws without GL (no WebGL then) is told the name by the shell.
export function rendererName(): string | null {
  if (typeof window !== "undefined" && typeof window.__QUIL_RENDERER__ === "string") return window.__QUIL_RENDERER__;
  try {
    const gl = document.createElement("canvas").getContext("webgl");
    if (!gl) return null;
    const ext = gl.getExtension("WEBGL_debug_renderer_info");
    const name = ext ? String(gl.getParameter(ext.UNMASKED_RENDERER_WEBGL)) : String(gl.getParameter(gl.RENDERER));
    gl.getExtension("WEBGL_lose_context")?.loseContext();
    return name;
  } catch {
    return null;
  }
}

// Runs `f` once the page is idle (or after `latest` ms at the most); gives back the cancel.
export function whenIdle(f: () => void, latest = 2000): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(f, { timeout: latest });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(f, Math.min(latest, 1000));
  return () => clearTimeout(id);
}
