// The window's own minimize, maximize and close buttons at the end of the tab strip; macOS and the
// browser preview draw none. Screens without the tab strip (the sign-in overlay, the agent edition)
// keep a title strip of their own with them: the window has no title bar of the window manager's.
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

// A strip along the window's top to drag it by, with the window's buttons at its end.
export function TitleStrip() {
  return (
    <div className="title-strip" data-drag-region="">
      <WindowButtons />
    </div>
  );
}
