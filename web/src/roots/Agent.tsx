// The agent edition's root: a narrow panel for a computer that only accepts connections.
import { useApp, useShellTexts } from "../app/context";

export default function AgentRoot() {
  const { t } = useApp();
  useShellTexts(t("agent.title"));
  return (
    <div className="agent-root">
      <h1>{t("agent.title")}</h1>
    </div>
  );
}
