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

// With at least 60 frame intervals, a 95th percentile above 20 ms is a stutter; fewer say nothing.
export function isStutter(intervals: number[]): boolean | null {
  if (intervals.length < 60) return null;
  const sorted = [...intervals].sort((a, b) => a - b);
  const p95 = sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.95) - 1)]!;
  return p95 > 20;
}

export function platformOf(ua: string, platform: string): Platform {
  if (/Mac/i.test(platform) || /Mac OS X/.test(ua)) return "macos";
  if (/Win/i.test(platform) || /Windows/.test(ua)) return "windows";
  if (/Linux/i.test(platform) || /Linux/.test(ua)) return "linux";
  return "other";
}

// The renderer's name as the web view reports it, when it tells. Opening the WebGL context for it
// takes tens of milliseconds, so the app asks once the first view is up; the context is given back.
export function rendererName(): string | null {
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
