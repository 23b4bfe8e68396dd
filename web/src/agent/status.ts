// The agent status, shared by every agent screen: fetched when first needed, fetched again when the
// agent server says it changed ("mcp-status"), replaced directly by the answers of set commands.
import { useEffect, useSyncExternalStore } from "react";
import { ai, type AiStatus } from "./api";

type Listener = () => void;

export class Cached<T> {
  private value: T | undefined;
  private stale = true;
  private loading: Promise<void> | null = null;
  private listeners = new Set<Listener>();
  constructor(private fetch: () => Promise<T>) {}
  subscribe = (l: Listener) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  get = () => this.value;
  set(v: T) {
    this.value = v;
    this.stale = false;
    for (const l of this.listeners) l();
  }
  // Marks the value stale and fetches it again when anyone is watching.
  invalidate() {
    this.stale = true;
    if (this.listeners.size) this.load();
  }
  load(): Promise<void> {
    if (!this.stale) return Promise.resolve();
    if (this.loading) return this.loading;
    this.loading = this.fetch().then(
      (v) => {
        this.loading = null;
        this.set(v);
      },
      () => {
        this.loading = null;
      },
    );
    return this.loading;
  }
}

export const aiStatus = new Cached<AiStatus>(() => ai.status());

let statusHeard = false;
// The value, loaded on first use; "mcp-status" marks it stale.
export function useAiStatus(): AiStatus | undefined {
  const v = useSyncExternalStore(aiStatus.subscribe, aiStatus.get);
  useEffect(() => {
    if (!statusHeard) {
      statusHeard = true;
      ai.onStatus(() => aiStatus.invalidate());
    }
    void aiStatus.load();
  }, []);
  return v;
}

// A set command's answer replaces the cached status; its error leaves the status as it was.
export function applyStatus(p: Promise<AiStatus>): Promise<void> {
  return p.then(
    (s) => aiStatus.set(s),
    () => {},
  );
}
