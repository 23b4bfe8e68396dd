// The agent edition's root: a narrow panel for a computer that only accepts connections. The
// requests the back end publishes to this window are answered here, in the same dialog as the main
// app's.
import { useApp, useShellTexts } from "../app/context";
import { ToastProvider } from "../app/Toasts";
import { IncomingList } from "../incoming/IncomingList";

export default function AgentRoot() {
  const { t } = useApp();
  useShellTexts(t("agent.title"));
  return (
    <ToastProvider>
      <div className="agent-root">
        <h1>{t("agent.title")}</h1>
      </div>
      <IncomingList />
    </ToastProvider>
  );
}
