// The agent bridge's rules without a page: open requests (one attempt per computer, the tab id,
// passwords), the approval queue, session states, the brand table and the journal's time form.
import { describe, expect, it } from "vitest";
import type { OpenResult } from "../src/agent/api";
import { clientBrandId, clientDisplayName, clientSetupKind } from "../src/agent/brands";
import {
  AgentBridgeCore,
  indicatorText,
  sessionFields,
  storedRelayList,
  type AgentComputer,
  type AttemptMessage,
  type BridgeDeps,
  type ConnectOptions,
} from "../src/agent/core";
import { AgentTabs } from "../src/agent/tabs";
import { journalTime } from "../src/agent/AiSettings";

const flush = () => new Promise((r) => setTimeout(r, 0));
const PC: AgentComputer = { id: "pc-1", name: "Office", os: "windows", address: "482913507", rtt_ms: 12 };

function harness(opts: { password?: string | null; relay?: string[] } = {}) {
  const results: [number, OpenResult][] = [];
  const answers: [string, string][] = [];
  const attempts: { address: string; options: ConnectOptions; send(m: AttemptMessage): void; auth: string[]; cancelled: boolean }[] = [];
  const notices: string[] = [];
  const toasts: string[] = [];
  const tabs = new AgentTabs();
  const control: string[] = [];
  const deps: BridgeDeps = {
    api: {
      openResult: async (request, result) => (results.push([request, result]), null),
      answerApproval: async (id, answer) => (answers.push([id, answer]), null),
      setCatalog: async () => null,
      takeControl: async (id) => (control.push(`take ${id}`), null),
      resume: async (id) => (control.push(`resume ${id}`), null),
    },
    cachedComputers: () => [PC],
    fetchComputers: async () => [PC],
    tabs,
    connect(address, options) {
      let handler: (m: AttemptMessage) => void = () => {};
      const a = { address, options, send: (m: AttemptMessage) => handler(m), auth: [] as string[], cancelled: false };
      attempts.push(a);
      return {
        subscribe: (h) => ((handler = h), () => (handler = () => {})),
        authenticate: (p) => void a.auth.push(p),
        cancel: () => void (a.cancelled = true),
      };
    },
    savedPassword: async () => (opts.password === undefined ? "secret" : opts.password),
    relayList: () => opts.relay ?? [],
    notice: (n) => void notices.push(`${n.key} ${JSON.stringify(n.args)}`),
    toast: (key) => void toasts.push(key),
  };
  return { core: new AgentBridgeCore(deps), results, answers, attempts, notices, toasts, tabs, control };
}

describe("open requests", () => {
  it("joins a second request for the same computer: one attempt, both wait, both get the same tab", async () => {
    const h = harness({ relay: ["pc-1"] });
    await h.core.open({ request: 7, computer_id: "pc-1", agent: "codex" });
    expect(h.attempts).toHaveLength(1);
    expect(h.attempts[0]!.options).toEqual({ computerId: "pc-1", mode: "window", path: "relay", agent: "codex" });
    h.attempts[0]!.send({ state: "awaiting_host" });
    await h.core.open({ request: 8, computer_id: "pc-1", agent: "codex" });
    expect(h.attempts).toHaveLength(1);
    h.attempts[0]!.send({ state: "connected", detail: {} });
    const tab = { outcome: "session", session: "s-482913507-ai7", attached: false };
    expect(h.results).toEqual([
      [7, { outcome: "waiting" }],
      [8, { outcome: "waiting" }],
      [7, tab],
      [8, tab],
    ]);
    expect(h.tabs.get("s-482913507-ai7")).toMatchObject({ agent: "codex", path: "direct", rtt_ms: 12, agentPaused: null });
    expect(h.notices).toEqual(['ai.connected {"agent":"codex","name":"Office"}']);
    // Now open: the next request attaches at once, without waiting and without a notice.
    await h.core.open({ request: 9, computer_id: "pc-1", agent: "cursor" });
    expect(h.results.at(-1)).toEqual([9, { outcome: "session", session: "s-482913507-ai7", attached: true }]);
    expect(h.attempts).toHaveLength(1);
    expect(h.notices).toHaveLength(1);
  });

  it("connects anew for a computer whose tab's session ended without the tab being closed here", async () => {
    const h = harness();
    const shown = new Set<string>();
    h.tabs.strip = { open: (t) => void shown.add(t.id), activate() {}, close: (id) => void shown.delete(id), isOpen: (id) => shown.has(id) };
    await h.core.open({ request: 1, computer_id: "pc-1", agent: "codex" });
    h.attempts[0]!.send({ state: "connected", detail: { session_id: "v1" } });
    await h.core.open({ request: 2, computer_id: "pc-1", agent: "codex" });
    expect(h.results.at(-1)).toEqual([2, { outcome: "session", session: "v1", attached: true }]);
    // The host ended the session: the viewer dropped the tab on its own.
    shown.delete("v1");
    await h.core.open({ request: 3, computer_id: "pc-1", agent: "codex" });
    expect(h.attempts).toHaveLength(2);
    expect(h.tabs.get("v1")).toBeUndefined();
    h.attempts[1]!.send({ state: "connected", detail: { session_id: "v2" } });
    expect(h.results.at(-1)).toEqual([3, { outcome: "session", session: "v2", attached: false }]);
  });

  it("answers not_found, auth_required, auth_wrong, closed and the failure's reason", async () => {
    const unknown = harness();
    await unknown.core.open({ request: 1, computer_id: "nope", agent: "a" });
    expect(unknown.results).toEqual([[1, { outcome: "failed", code: "not_found" }]]);

    const noPassword = harness({ password: null });
    await noPassword.core.open({ request: 2, computer_id: "pc-1", agent: "a" });
    noPassword.attempts[0]!.send({ state: "auth", detail: { auth: "required" } });
    await flush();
    expect(noPassword.results).toEqual([[2, { outcome: "failed", code: "auth_required" }]]);
    expect(noPassword.attempts[0]!.cancelled).toBe(true);

    const twice = harness();
    await twice.core.open({ request: 3, computer_id: "pc-1", agent: "a" });
    twice.attempts[0]!.send({ state: "auth", detail: { auth: "required" } });
    await flush();
    expect(twice.attempts[0]!.auth).toEqual(["secret"]);
    twice.attempts[0]!.send({ state: "auth", detail: { auth: "required" } });
    expect(twice.results).toEqual([[3, { outcome: "failed", code: "auth_wrong" }]]);

    // A computer that takes nobody (requests off, no password there): told as such, not as a
    // password the user has not saved, and no saved password is looked up for it.
    const nobody = harness({ password: null });
    await nobody.core.open({ request: 6, computer_id: "pc-1", agent: "a" });
    nobody.attempts[0]!.send({ state: "auth", detail: { auth: "absent", password_only: true } });
    await flush();
    expect(nobody.results).toEqual([[6, { outcome: "failed", code: "closed" }]]);
    expect(nobody.attempts[0]!.cancelled).toBe(true);
    expect(nobody.attempts[0]!.auth).toEqual([]);

    const failed = harness();
    await failed.core.open({ request: 4, computer_id: "pc-1", agent: "a" });
    failed.attempts[0]!.send({ state: "failed", detail: {} });
    // The entry is gone: a new request starts a new attempt.
    await failed.core.open({ request: 5, computer_id: "pc-1", agent: "a" });
    expect(failed.results).toEqual([[4, { outcome: "failed", code: "offline" }]]);
    expect(failed.attempts).toHaveLength(2);
  });
});

describe("approvals and sessions", () => {
  it("shows approvals one after another in arrival order; each answer goes out once", () => {
    const h = harness();
    for (const id of ["a1", "a2", "a3"]) h.core.approve({ id, name: "codex", version: "1", path: "/bin/codex" });
    const shown: string[] = [];
    for (const answer of ["deny", "once", "always"] as const) {
      shown.push(h.core.current()!.id);
      h.core.answer(h.core.current()!.id, answer);
    }
    expect(shown).toEqual(["a1", "a2", "a3"]);
    expect(h.core.current()).toBeUndefined();
    expect(h.answers).toEqual([["a1", "deny"], ["a2", "once"], ["a3", "always"]]);
    h.core.answer("a1", "always");
    expect(h.answers).toHaveLength(3);
  });

  it("sets the tab's agent fields by state; idle and stopped tell the person", () => {
    const was = { agent: "codex", agentPaused: null, agentAction: "click" } as const;
    const cases: [string, string | null | undefined, object][] = [
      ["active", "type", { agent: "codex", agentPaused: null, agentAction: "type" }],
      ["active", null, { agent: "codex", agentPaused: null, agentAction: "click" }],
      ["paused", undefined, { agent: "codex", agentPaused: "owner", agentAction: "click" }],
      ["paused_by_host", undefined, { agent: "codex", agentPaused: "host", agentAction: "click" }],
      ["released", undefined, { agent: null, agentPaused: null, agentAction: null }],
    ];
    for (const [state, action, want] of cases)
      expect(sessionFields(was, { session: "s", agent: "codex", state, action })).toEqual(want);
    const h = harness();
    h.tabs.open({ id: "s-1", computerId: "pc-1", name: "Office", address: "1", agent: "codex", agentPaused: null, agentAction: null });
    h.core.session({ session: "s-1", agent: "codex", state: "released" });
    expect(h.toasts).toEqual([]);
    h.core.session({ session: "s-1", agent: "codex", state: "idle" });
    h.core.session({ session: "s-1", agent: null, state: "stopped" });
    expect(h.toasts).toEqual(["ai.idleClosed", "ai.hostStopped"]);
    expect(h.tabs.get("s-1")!.agent).toBeNull();
  });
});

describe("tab commands", () => {
  it("takes control and gives it back at once, then tells the agent server; the indicator follows", () => {
    const h = harness();
    h.tabs.open({ id: "s-1", computerId: "pc-1", name: "Office", address: "1", agent: "Claude-Code", agentPaused: null, agentAction: null });
    expect(indicatorText(h.tabs.get("s-1")!)).toEqual({ key: "ai.status", args: { agent: "Claude Code" } });
    h.core.tabCommand("s-1", "take-control");
    expect(h.tabs.get("s-1")!.agentPaused).toBe("owner");
    expect(indicatorText(h.tabs.get("s-1")!)).toEqual({ key: "ai.paused" });
    h.core.tabCommand("s-1", "give-back");
    expect(h.tabs.get("s-1")!.agentPaused).toBeNull();
    h.core.session({ session: "s-1", agent: "Claude-Code", state: "active", action: "typing “hello”" });
    expect(indicatorText(h.tabs.get("s-1")!)).toEqual({ text: "typing “hello”" });
    expect(h.control).toEqual(["take s-1", "resume s-1"]);
  });
});

describe("client brands", () => {
  it("names clients by the table", () => {
    const cases: [string, string | undefined, string][] = [
      [" Claude-Code ", "claude-code", "Claude Code"],
      ["claude ai", "claude-desktop", "Claude"],
      ["claude-desktop-extra", undefined, "claude-desktop-extra"],
      ["codex-mcp-client", "codex", "Codex"],
      ["zedder", undefined, "zedder"],
      ["Zed", "zed", "Zed"],
      ["GitHub Copilot", "vscode", "VS Code"],
      ["PyCharm 2025", "jetbrains", "JetBrains"],
      ["roo_cline", "roo-code", "Roo Code"],
      ["quilmar-cli", undefined, "Quilmar CLI"],
    ];
    for (const [name, id, shown] of cases) {
      expect(clientBrandId(name), name).toBe(id);
      expect(clientDisplayName(name), name).toBe(shown);
    }
    expect(clientSetupKind("cursor-vscode")).toBe("cursor");
    expect(clientSetupKind("zed")).toBeUndefined();
  });
});

describe("small readers", () => {
  it("reads the journal's time form and the relay list", () => {
    expect(journalTime("2026-12-15 09.41.07")?.getHours()).toBe(9);
    for (const bad of ["2026-12-15 09:41:07", "2026-13-15 09.41.07", "yesterday"]) expect(journalTime(bad)).toBeNull();
    expect(storedRelayList({ getItem: () => '["a", 3, "b"]' })).toEqual(["a", "b"]);
    expect(storedRelayList({ getItem: () => "{broken" })).toEqual([]);
  });
});
