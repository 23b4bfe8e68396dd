// The agent parts of a viewer tab: the toolbar indicator with its take-control / give-back button,
// and the badge on the tab strip.
import { useSyncExternalStore } from "react";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { agentTabCommand } from "./AgentBridge";
import { clientBrandId, clientDisplayName } from "./brands";
import { indicatorText } from "./core";
import { roundTripValue } from "../i18n/format";
import { ClientMark } from "./Mark";
import { agentTabs } from "./tabs";

function useAgentTab(id: string) {
  useSyncExternalStore(agentTabs.subscribe, agentTabs.snapshot);
  return agentTabs.get(id);
}

export function AgentIndicator({ id }: { id: string }) {
  const { t } = useApp();
  const toast = useToast();
  const tab = useAgentTab(id);
  if (!tab?.agent) return null;
  const text = indicatorText(tab);
  const owner = tab.agentPaused === "owner";
  return (
    <div className="ai-indicator" role="status">
      <ClientMark name={tab.agent} />
      <span className={tab.agentPaused ? "ai-status" : "ai-status shimmer"}>{"text" in text ? text.text : t(text.key, text.args)}</span>
      {owner ? (
        <button className="button button-soft" onClick={() => agentTabCommand(id, "give-back")}>
          {t("ai.giveBack")}
        </button>
      ) : (
        <button
          className="button button-soft"
          onClick={() => {
            agentTabCommand(id, "take-control");
            toast({ title: t("ai.stopped") });
          }}
        >
          {t("ai.stop")}
        </button>
      )}
    </div>
  );
}

// The badge of a tab whose agent works now; none otherwise.
export function AgentTabBadge({ id }: { id: string }) {
  const { t } = useApp();
  const tab = useAgentTab(id);
  if (!tab?.agent || tab.agentPaused) return null;
  const route = [tab.address, tab.path, tab.rtt_ms != null ? t("unit.ms", { value: roundTripValue(tab.rtt_ms) }) : ""].filter(Boolean).join(", ");
  const tip = [tab.name, t("ai.status", { agent: clientDisplayName(tab.agent) }), route].filter(Boolean).join(" · ");
  return (
    <span className="ai-badge" data-brand={clientBrandId(tab.agent) ?? "none"} title={tip}>
      <ClientMark name={tab.agent} size={12} />
      <span className="sr-only">{t("ai.tab")}</span>
    </span>
  );
}
