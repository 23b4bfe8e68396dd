// Which of the book's computers are online: the back end asks the rendezvous server with the account's
// presence ticket; the front end names each computer by its pair's host key and its address, and
// remembers when it last saw one online. Every failure is an empty answer and one log line.
import { rejectionText, type AccountResult } from "./types";
import type { Doc } from "./merge";

export interface PresenceEntry {
  id: string;
  presence: "online" | "offline";
  rtt_ms: number | null;
  last_seen_at: string | null;
  busy_with: null;
  updated_at: string;
}

export interface PresenceDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  unlocked(): Promise<boolean>;
  generation(): number;
  book(): Doc;
}

const LOG_LIMIT = 2000;

// Logs a text only when it differs from the one before, so a steady state is logged once.
export function changeLog(invoke: PresenceDeps["invoke"], prefix: string) {
  let last: string | null = null;
  return (text: string) => {
    if (text === last) return;
    last = text;
    invoke("debug_log", { message: (prefix + text).slice(0, LOG_LIMIT) }).catch(() => {});
  };
}

export class PresenceOps {
  private lastSeen = new Map<string, string>();
  private log: (text: string) => void;

  constructor(private readonly deps: PresenceDeps) {
    this.log = changeLog(deps.invoke, "presence: ");
  }

  forget(): void {
    this.lastSeen.clear();
  }

  async presence(ids: string[]): Promise<PresenceEntry[]> {
    if (!(await this.deps.unlocked())) return [];
    const at = this.deps.generation();
    const wanted = new Set(ids);
    const book = this.deps.book();
    const pairs = (book.pairs ?? {}) as Record<string, unknown>;
    const computers = (Array.isArray(book.computers) ? book.computers : []) as Record<string, unknown>[];
    const asked = computers
      .filter((c) => typeof c.id === "string" && wanted.has(c.id))
      .map((c) => {
        const pair = pairs[c.id as string];
        const key = typeof pair === "string" ? pair.split(".")[1] : undefined;
        return { id: c.id as string, ...(key !== undefined ? { key } : {}), address: c.address ?? null };
      });
    if (asked.length === 0) return [];
    let r: AccountResult;
    try {
      r = (await this.deps.invoke("presence_query", { computers: asked })) as AccountResult;
    } catch (e) {
      this.log("no answer (" + rejectionText(e) + ")");
      return [];
    }
    if (!r.ok) {
      this.log("no answer (" + String(r.error) + ")");
      return [];
    }
    if (this.deps.generation() !== at) return [];
    this.log("answered");
    const now = new Date().toISOString();
    const stored = new Map(computers.map((c) => [c.id, c.last_seen_at]));
    return ((r.items as { id: string; online: boolean; rtt_ms: number | null }[]) ?? []).map((item) => {
      if (item.online) this.lastSeen.set(item.id, now);
      const kept = stored.get(item.id);
      return {
        id: item.id,
        presence: item.online ? "online" : "offline",
        rtt_ms: item.online ? item.rtt_ms : null,
        last_seen_at: this.lastSeen.get(item.id) ?? (typeof kept === "string" ? kept : null),
        busy_with: null,
        updated_at: now,
      };
    });
  }
}
