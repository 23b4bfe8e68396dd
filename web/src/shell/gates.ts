// The back end's gates (auth_config, status_config, updater_config, engine_config): each asked once,
// on first use, its answer kept for the app's lifetime; a failed gate counts as false.
import { invoke } from "./bridge";

export class Gate<T> {
  private answer: Promise<T> | null = null;
  constructor(
    private readonly ask: () => Promise<unknown>,
    private readonly read: (v: unknown) => T,
    private readonly failed: T,
  ) {}
  get(): Promise<T> {
    if (!this.answer) this.answer = this.ask().then(this.read, () => this.failed);
    return this.answer;
  }
}

export const flag = (name: string) => new Gate<boolean>(() => invoke(name), (v) => v === true, false);

export interface EngineFlags {
  host: boolean;
  viewer: boolean;
}

// `engine_config` answers {host, viewer}; a bare boolean counts for both.
export function readEngineFlags(v: unknown): EngineFlags {
  if (typeof v === "boolean") return { host: v, viewer: v };
  const o = (v ?? {}) as { host?: unknown; viewer?: unknown };
  return { host: o.host === true, viewer: o.viewer === true };
}

export const engineGate = () => new Gate<EngineFlags>(() => invoke("engine_config"), readEngineFlags, { host: false, viewer: false });
