// The agent side of the viewer tabs: each tab's computer and agent fields, kept beside the tab
// strip's own list. The strip is told to open, show and close tabs through `TabStripOps`.
import type { AgentFields, AgentTab, TabPort } from "./core";

export interface TabStripOps {
  open(tab: AgentTab): void;
  activate(id: string): void;
  close(id: string): void;
  // Whether the viewer still shows the tab: a session the host ended leaves the viewer's list without
  // passing through `close` here. Absent: every tab kept here counts as open.
  isOpen?(id: string): boolean;
}

export class AgentTabs implements TabPort {
  private tabs = new Map<string, AgentTab>();
  private listeners = new Set<() => void>();
  private version = 0;
  strip: TabStripOps = { open() {}, activate() {}, close() {} };

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  snapshot = () => this.version;
  private changed() {
    this.version += 1;
    for (const l of this.listeners) l();
  }
  // Only a tab the viewer still shows counts: one whose session ended is forgotten here, so that
  // the next request connects anew instead of attaching to a session that is gone.
  findByComputer(computerId: string) {
    for (const t of [...this.tabs.values()]) {
      if (t.computerId !== computerId) continue;
      if (this.strip.isOpen && !this.strip.isOpen(t.id)) {
        this.forget(t.id);
        continue;
      }
      return t;
    }
    return undefined;
  }
  get(id: string) {
    return this.tabs.get(id);
  }
  open(tab: AgentTab) {
    this.tabs.set(tab.id, tab);
    this.strip.open(tab);
    this.changed();
  }
  activate(id: string) {
    this.strip.activate(id);
  }
  close(id: string) {
    this.strip.close(id);
    this.forget(id);
  }
  // The strip closed the tab itself.
  forget(id: string) {
    if (this.tabs.delete(id)) this.changed();
  }
  setAgent(id: string, fields: AgentFields) {
    const t = this.tabs.get(id);
    if (!t) return;
    this.tabs.set(id, { ...t, agent: fields.agent, agentPaused: fields.agentPaused, agentAction: fields.agentAction });
    this.changed();
  }
}

export const agentTabs = new AgentTabs();
