// This computer's host settings as every screen of the main window shares them: the live values of
// the host status, the setters, the lists of returning and blocked viewers, the trusted devices and
// the engine log. A setter that went through writes its entries into the security history.
import { historyOf, readBlocked, readGrants, readHostSettings, readReturning, viewerLabel, type AddressMode, type BlockedViewer, type GrantClient, type GrantListing, type HistoryEntry, type HostChange, type HostSettings, type Perm, type ReturningViewer } from "./model";

export interface HostDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  // Whether the engine hosts here at all.
  hosts(): Promise<boolean>;
  record(e: HistoryEntry): void;
}

// "off": the engine does not host in this program; "stopped": it does, but no host runs (nobody is
// signed in, or the start failed).
export type HostState = "loading" | "ready" | "stopped" | "off";

export class HostStore {
  settings: HostSettings | null = null;
  state: HostState = "loading";
  // The address book's copy of the blocked list: an unblock takes the viewer out of it as well, with
  // no merge in between.
  blocks: { exclusive<T>(op: () => Promise<T>): Promise<T>; forget(id: string): Promise<void> } = {
    exclusive: (op) => op(),
    forget: async () => {},
  };
  private listeners = new Set<() => void>();
  private started = false;

  constructor(private readonly deps: HostDeps) {}

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    this.start();
    return () => void this.listeners.delete(l);
  }

  private notify() {
    for (const l of [...this.listeners]) l();
  }

  private put(s: HostSettings | null) {
    if (!s) return;
    this.settings = s;
    this.state = "ready";
    this.notify();
  }

  // The host's later statuses follow; a start that answers after one of them would paint an older one.
  private start() {
    if (this.started) return;
    this.started = true;
    void this.deps.hosts().then((h) => {
      if (!h) {
        this.state = "off";
        return this.notify();
      }
      this.deps.listen("engine-host", (p) => this.put(readHostSettings(p)));
      this.deps.invoke("engine_host_start").then(
        (p) => {
          if (this.settings) return;
          const s = readHostSettings(p);
          if (s) return this.put(s);
          this.state = "stopped";
          this.notify();
        },
        () => {
          if (this.settings) return;
          this.state = "stopped";
          this.notify();
        },
      );
    });
  }

  private async change(cmd: string, args: Record<string, unknown>, c: HostChange): Promise<void> {
    await this.deps.invoke(cmd, args);
    for (const e of historyOf(c)) this.deps.record(e);
  }

  setUnattended(password: string | null): Promise<void> {
    const before = this.settings?.unattended ?? false;
    const c: HostChange = { kind: "unattended", before, on: password !== null };
    return password === null ? this.change("engine_clear_unattended", {}, c) : this.change("engine_set_unattended", { password }, c);
  }
  setAccept(on: boolean): Promise<void> {
    return this.change("engine_set_accept", { on }, { kind: "accept", before: this.settings?.accept ?? !on, on });
  }
  setAgents(on: boolean): Promise<void> {
    return this.change("engine_set_allow_agents", { on }, { kind: "agents", on });
  }
  setMode(mode: AddressMode): Promise<void> {
    const before = this.settings?.mode ?? (mode === "fixed" ? "rotating" : "fixed");
    return this.change("engine_set_address_mode", { mode }, { kind: "mode", before, mode });
  }

  async returning(): Promise<ReturningViewer[]> {
    return readReturning(await this.deps.invoke("engine_returning"));
  }
  // The name for the history comes from the list as it is now.
  async revoke(id: string): Promise<void> {
    const who = (await this.returning()).find((r) => r.id === id);
    await this.change("engine_revoke_returning", { id }, { kind: "revoke", name: who ? viewerLabel(who) : "" });
  }

  async blocked(): Promise<BlockedViewer[]> {
    return readBlocked(await this.deps.invoke("engine_blocked"));
  }
  unblock(v: BlockedViewer): Promise<void> {
    return this.blocks.exclusive(async () => {
      await this.change("engine_unblock", { id: v.id }, { kind: "unblock", name: viewerLabel(v) });
      await this.blocks.forget(v.id).catch(() => console.warn("Quilmar: the address book still lists an unblocked viewer"));
    });
  }
  onBlocked(handler: () => void): () => void {
    return this.deps.listen("engine-blocked", handler);
  }

  async grants(): Promise<GrantListing> {
    return readGrants(await this.deps.invoke("engine_device_grants"));
  }
  async setGrant(c: GrantClient, enabled: boolean, perms: Perm[]): Promise<GrantListing> {
    return readGrants(await this.deps.invoke("engine_set_device_grant", { id: c.id, revision: c.revision, enabled, perms }));
  }

  // Asks the system to unlock its password storage (its own prompt). The answer is not this store's to
  // read: without an account service it is always a refusal, and a password back in use comes as a
  // new host status.
  unlockStorage(): Promise<void> {
    return this.deps.invoke("auth_retry_storage").then(
      () => {},
      () => {},
    );
  }

  revealLog(): Promise<unknown> {
    return this.deps.invoke("engine_reveal_log");
  }
}
