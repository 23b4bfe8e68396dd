// The agent server's events on the front end, without React: the computer catalogue handed over,
// open requests answered by finding or connecting a viewer tab, the queue of approvals, and the
// agent fields of the tabs. Everything it needs from the viewer, the address book and the shell
// comes in through `BridgeDeps`, so the rules are tested on their own.
import type { AiApi, Answer, ApprovalRequest, OpenRequest, OpenResult, SessionEvent } from "./api";
import { clientDisplayName } from "./brands";

export interface AgentComputer {
  id: string;
  name: string;
  os: string;
  kind?: string;
  address: string;
  rtt_ms?: number | null;
}

export type Paused = null | "owner" | "host";
// The agent fields of a viewer tab.
export interface AgentFields {
  agent: string | null;
  agentPaused: Paused;
  agentAction: string | null;
}
export interface AgentTab extends AgentFields {
  id: string;
  computerId: string;
  name: string;
  address: string;
  path?: string;
  rtt_ms?: number | null;
  kind?: string;
  os?: string;
}

// One state message of a connection attempt.
export interface AttemptMessage {
  state: "awaiting_host" | "auth" | "connected" | "failed" | string;
  detail?: { auth?: string; password_only?: boolean; session_id?: string; reason?: string } | null;
  path?: string | null;
}
export interface Attempt {
  subscribe(handler: (m: AttemptMessage) => void): () => void;
  authenticate(password: string): void;
  cancel(): void;
}
export interface ConnectOptions {
  computerId: string;
  mode: "window";
  path: "relay" | "auto";
  agent: string;
}

export interface TabPort {
  findByComputer(computerId: string): AgentTab | undefined;
  get(id: string): AgentTab | undefined;
  open(tab: AgentTab): void;  // not focused
  activate(id: string): void;
  close(id: string): void;
  setAgent(id: string, fields: AgentFields): void;
}

export interface Notice {
  key: string;
  args: Record<string, string>;
  action?: { key: string; run(): void };
}

export interface BridgeDeps {
  api: Pick<AiApi, "openResult" | "answerApproval" | "setCatalog" | "takeControl" | "resume">;
  // The address book's cached list, or none when it is not loaded.
  cachedComputers(): AgentComputer[] | undefined;
  fetchComputers(): Promise<AgentComputer[]>;
  tabs: TabPort;
  connect(address: string, options: ConnectOptions): Attempt;
  savedPassword(computerId: string): Promise<string | null>;
  // The computers that always go through the relay (the computer menu keeps the list).
  relayList(): string[];
  notice(n: Notice): void;
  toast(key: string, args?: Record<string, string>): void;
}

export const RELAY_KEY = "quilmar.relay";

export function storedRelayList(storage: Pick<Storage, "getItem"> | undefined): string[] {
  try {
    const v = JSON.parse(storage?.getItem(RELAY_KEY) ?? "[]") as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export const agentTabId = (address: string, request: number) => `s-${address}-ai${request}`;

// Finds or connects a tab for an agent's open request; `reply` may be called more than once
// ("waiting" first, the final answer later).
export function openForAgent(
  deps: BridgeDeps,
  computer: AgentComputer | undefined,
  req: OpenRequest,
  reply: (r: OpenResult) => void,
): void {
  if (!computer) return reply({ outcome: "failed", code: "not_found" });
  const open = deps.tabs.findByComputer(computer.id);
  if (open) return reply({ outcome: "session", session: open.id, attached: true });
  const attempt = deps.connect(computer.address, {
    computerId: computer.id,
    mode: "window",
    path: deps.relayList().includes(computer.id) ? "relay" : "auto",
    agent: req.agent,
  });
  let waited = false;
  let tried = false;
  let ended = false;
  let off: (() => void) | null = null;
  // The subscription ends from a later micro-task, after the current message is handled.
  const end = () => {
    ended = true;
    queueMicrotask(() => off?.());
  };
  const fail = (code: string, cancel: boolean) => {
    reply({ outcome: "failed", code });
    end();
    if (cancel) attempt.cancel();
  };
  off = attempt.subscribe((m) => {
    if (ended) return;
    switch (m.state) {
      case "awaiting_host":
        if (!waited) {
          waited = true;
          reply({ outcome: "waiting" });
        }
        break;
      case "auth":
        // No requests and no permanent password there: no password, saved or not, lets anyone in, and
        // the agent is told so as the viewer is (its failure reason), not sent for a password.
        if (m.detail?.auth === "absent" && m.detail.password_only) return fail("closed", true);
        if (m.detail?.auth === "wrong" || tried) return fail("auth_wrong", true);
        tried = true;
        deps.savedPassword(computer.id).then(
          (p) => (p ? attempt.authenticate(p) : fail("auth_required", true)),
          () => fail("auth_required", true),
        );
        break;
      case "connected": {
        const id = m.detail?.session_id || agentTabId(computer.address, req.request);
        deps.tabs.open({
          id,
          computerId: computer.id,
          name: computer.name,
          address: computer.address,
          kind: computer.kind,
          os: computer.os,
          path: m.path ?? "direct",
          rtt_ms: computer.rtt_ms,
          agent: req.agent,
          agentPaused: null,
          agentAction: null,
        });
        reply({ outcome: "session", session: id, attached: false });
        end();
        break;
      }
      case "failed":
        fail(m.detail?.reason || "offline", false);
        break;
    }
  });
}

// The agent fields after an "mcp-session" event.
export function sessionFields(was: AgentFields, e: SessionEvent): AgentFields {
  switch (e.state) {
    case "active":
      return { agent: e.agent, agentPaused: null, agentAction: e.action ?? was.agentAction };
    case "paused":
      return { agent: e.agent, agentPaused: "owner", agentAction: was.agentAction };
    case "paused_by_host":
      return { agent: e.agent, agentPaused: "host", agentAction: was.agentAction };
    default:
      return { agent: null, agentPaused: null, agentAction: null };
  }
}

export class AgentBridgeCore {
  private pending = new Map<string, { waiters: number[]; waiting: boolean }>();
  private approvals: ApprovalRequest[] = [];
  private listeners = new Set<() => void>();
  private lastCatalog = "";

  constructor(private deps: BridgeDeps) {}

  // The approval shown now (the first queued), if any.
  current(): ApprovalRequest | undefined {
    return this.approvals[0];
  }
  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private changed() {
    for (const l of this.listeners) l();
  }

  // The address book's list, handed over whenever it changes.
  catalog(computers: AgentComputer[]) {
    const list = computers.map((c) => ({ id: c.id, name: c.name, os: c.os }));
    const text = JSON.stringify(list);
    if (text === this.lastCatalog) return;
    this.lastCatalog = text;
    this.deps.api.setCatalog(list).catch(() => {});
  }

  async open(req: OpenRequest) {
    const entry = this.pending.get(req.computer_id);
    if (entry) {
      entry.waiters.push(req.request);
      if (entry.waiting) this.deps.api.openResult(req.request, { outcome: "waiting" }).catch(() => {});
      return;
    }
    const fresh = { waiters: [req.request], waiting: false };
    this.pending.set(req.computer_id, fresh);
    let list = this.deps.cachedComputers();
    if (!list) list = await this.deps.fetchComputers().catch(() => [] as AgentComputer[]);
    const computer = list.find((c) => c.id === req.computer_id);
    openForAgent(this.deps, computer, req, (r) => {
      for (const w of fresh.waiters) this.deps.api.openResult(w, r).catch(() => {});
      if (r.outcome === "waiting") {
        fresh.waiting = true;
        return;
      }
      this.pending.delete(req.computer_id);
      if (r.outcome === "session" && !r.attached) {
        const id = r.session;
        this.deps.notice({
          key: "ai.connected",
          args: { agent: req.agent, name: computer?.name ?? "" },
          action: { key: "ai.connected.show", run: () => this.deps.tabs.activate(id) },
        });
      }
    });
  }

  approve(req: ApprovalRequest) {
    this.approvals.push(req);
    this.changed();
  }

  // The person's answer to the approval shown; any other way of closing the dialog is "deny".
  answer(id: string, answer: Answer) {
    const at = this.approvals.findIndex((a) => a.id === id);
    if (at < 0) return;
    this.approvals.splice(at, 1);
    this.deps.api.answerApproval(id, answer).catch(() => {});
    this.changed();
  }

  session(e: SessionEvent) {
    const tab = this.deps.tabs.get(e.session);
    if (tab) this.deps.tabs.setAgent(e.session, sessionFields(tab, e));
    if (e.state === "idle") this.deps.toast("ai.idleClosed");
    else if (e.state === "stopped") this.deps.toast("ai.hostStopped", { name: tab?.name ?? "" });
  }

  close(session: string) {
    this.deps.tabs.close(session);
  }

  // The tab commands of the agent indicator: the change shows at once, the call's errors are ignored.
  tabCommand(id: string, command: "take-control" | "give-back") {
    const tab = this.deps.tabs.get(id);
    if (!tab) return;
    if (command === "take-control") {
      this.deps.tabs.setAgent(id, { ...tab, agentPaused: "owner" });
      this.deps.api.takeControl(id).catch(() => {});
    } else {
      this.deps.tabs.setAgent(id, { ...tab, agentPaused: null });
      this.deps.api.resume(id).catch(() => {});
    }
  }
}

// The indicator's status text key and arguments for a tab.
export function indicatorText(tab: AgentFields): { key: string; args?: Record<string, string> } | { text: string } {
  if (tab.agentPaused === "owner") return { key: "ai.paused" };
  if (tab.agentPaused === "host") return { key: "ai.pausedByHost" };
  if (tab.agentAction) return { text: tab.agentAction };
  return { key: "ai.status", args: { agent: clientDisplayName(tab.agent ?? "") } };
}
