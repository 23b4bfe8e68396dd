// AgentBridge: mounted once in the main window; hears the agent server's events, hands over the
// computer list, opens tabs for agents, and asks the person about new AI clients.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { Computer } from "../app/adapters";
import { Button, Dialog } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { ai, type Answer } from "./api";
import { clientDisplayName } from "./brands";
import { AgentBridgeCore, storedRelayList, type AgentComputer, type Attempt, type BridgeDeps, type ConnectOptions, type Notice } from "./core";
import { ClientMark } from "./Mark";
import { agentTabs, type TabStripOps } from "./tabs";
import "./agent.css";

// The viewer's connection attempt; until a viewer offers one, every attempt ends as offline.
export type ConnectPort = (address: string, options: ConnectOptions) => Attempt;
const noViewer: ConnectPort = () => ({
  subscribe(h) {
    queueMicrotask(() => h({ state: "failed", detail: { reason: "offline" } }));
    return () => {};
  },
  authenticate() {},
  cancel() {},
});

export const toAgentComputer = (c: Computer & { os?: string; kind?: string; rtt_ms?: number | null }): AgentComputer => ({
  id: c.id,
  name: c.name,
  os: c.os ?? c.system,
  kind: c.kind,
  address: c.address,
  rtt_ms: c.rtt_ms ?? null,
});

let shared: AgentBridgeCore | null = null;
// The tab indicator's commands reach the same bridge.
export const agentTabCommand = (id: string, command: "take-control" | "give-back") => shared?.tabCommand(id, command);

export function AgentBridge(props: {
  computers: Computer[] | undefined;
  fetchComputers(): Promise<Computer[]>;
  strip: TabStripOps;
  connect?: ConnectPort;
  savedPassword?(computerId: string): Promise<string | null>;
}) {
  const { t } = useApp();
  const toast = useToast();
  agentTabs.strip = props.strip;
  // The list counts as loaded once the address book answered once.
  const [fetched, setFetched] = useState<Computer[] | undefined>(undefined);
  useEffect(() => {
    props.fetchComputers().then(setFetched, () => setFetched([]));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // The bridge is made once, but what the window hands it changes (the viewer's connection and the
  // book's saved passwords follow the signed-in account's book): each call takes the latest.
  const latest = useRef(props);
  latest.current = props;
  const source = fetched === undefined ? undefined : props.computers?.length ? props.computers : fetched;
  const list = useMemo(() => source?.map(toAgentComputer), [source]);
  const core = useMemo(() => {
    const notice = (n: Notice) => {
      const title = t(n.key, n.args);
      const allowed = typeof Notification !== "undefined" && Notification.permission === "granted";
      if (document.hasFocus()) toast({ title, action: n.action && t(n.action.key), onAction: n.action?.run });
      else if (allowed) new Notification(title);
      else toast({ title });
    };
    const deps: BridgeDeps = {
      api: ai,
      cachedComputers: () => current.list,
      fetchComputers: () => latest.current.fetchComputers().then((cs) => cs.map(toAgentComputer)),
      tabs: agentTabs,
      connect: (a, o) => (latest.current.connect ?? noViewer)(a, o),
      savedPassword: (id) => {
        const saved = latest.current.savedPassword;
        return saved ? saved(id) : Promise.resolve(null);
      },
      relayList: () => storedRelayList(typeof localStorage !== "undefined" ? localStorage : undefined),
      notice,
      toast: (key, args) => toast({ title: t(key, args) }),
    };
    return new AgentBridgeCore(deps);
    // The bridge lives as long as the window; texts are read when shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const current = useMemo(() => ({ list: undefined as AgentComputer[] | undefined }), []);
  current.list = list;
  shared = core;

  useEffect(() => {
    if (list) core.catalog(list);
  }, [core, list]);
  useEffect(() => {
    const offs = [
      ai.onApproval((p) => {
        core.approve(p);
        if (!document.hasFocus() && typeof Notification !== "undefined" && Notification.permission === "granted")
          new Notification(t("ai.approve.title", { client: p.name }));
      }),
      ai.onOpen((p) => void core.open(p)),
      ai.onClose((s) => core.close(s)),
      ai.onSession((p) => core.session(p)),
    ];
    return () => offs.forEach((f) => f());
  }, [core, t]);
  const shown = useSyncExternalStore(
    (l) => core.subscribe(l),
    () => core.current(),
  );
  if (!shown) return null;
  return <ApprovalDialog key={shown.id} name={shown.name} path={shown.path} answer={(a) => core.answer(shown.id, a)} />;
}

export function ApprovalDialog({ name, path, answer }: { name: string; path: string; answer(a: Answer): void }) {
  const { t } = useApp();
  return (
    // An agent's tab may be in front when another client asks: the question is never under its picture.
    <Dialog className="ai-approve" labelledBy="ai-approve-title" describedBy="ai-approve-body" close={() => answer("deny")}>
      <div className="dialog-head">
        <h2 id="ai-approve-title">{t("ai.approve.title", { client: clientDisplayName(name) })}</h2>
        {/* Focus starts inside the dialog, so that Escape reaches it. */}
        <button className="icon-button" autoFocus aria-label={t("common.close")} title={t("common.close")} onClick={() => answer("deny")}>
          ✕
        </button>
      </div>
      <div className="ai-approve-who">
        <ClientMark name={name} size={28} />
        <code className="ai-path">{path}</code>
      </div>
      <p id="ai-approve-body">{t("ai.approve.body")}</p>
      <div className="dialog-actions">
        <Button variant="ghost" onClick={() => answer("deny")}>
          {t("ai.approve.deny")}
        </Button>
        <Button onClick={() => answer("once")}>{t("ai.approve.once")}</Button>
        <Button variant="primary" onClick={() => answer("always")}>
          {t("ai.approve.always")}
        </Button>
      </div>
    </Dialog>
  );
}
