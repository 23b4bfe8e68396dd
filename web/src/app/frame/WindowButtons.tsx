// The window's own minimize, maximize and close buttons at the end of the tab strip; macOS and the
// browser preview draw none.
import { debugLog, inShell, invoke } from "../../shell/bridge";
import { useMaximized } from "../../shell/window";
import { useApp } from "../context";

export const isMac = () => /Mac/.test(navigator.platform);

export function WindowButtons() {
  const { t } = useApp();
  const maximized = useMaximized();
  if (!inShell() || isMac()) return null;
  const press = (action: string) =>
    invoke("window_button", { action }).catch((e) => debugLog(`window button ${action} failed: ${String(e)}`));
  return (
    <div className="window-buttons">
      <button aria-label={t("window.minimize")} title={t("window.minimize")} onClick={() => press("minimize")}>–</button>
      <button
        aria-label={t(maximized ? "window.restore" : "window.maximize")}
        title={t(maximized ? "window.restore" : "window.maximize")}
        onClick={() => press("maximize")}
      >
        {maximized ? "❐" : "□"}
      </button>
      <button className="close" aria-label={t("window.close")} title={t("window.close")} onClick={() => press("close")}>✕</button>
    </div>
  );
}
