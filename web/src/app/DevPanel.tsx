// The developer panel (Ctrl+Shift+D, also while the sign-in screen is up): where the front end runs
// and, in the browser preview and its tests only, which demonstration data the window runs on,
// switched without a reload. The desktop program never runs on demonstration data.
import { useEffect, useId, useState } from "react";
import { inShell } from "../shell/bridge";
import { shortcutOf } from "../shell/shortcuts";
import { VERSION } from "./adapters";
import { IconButton } from "./components";
import { useApp } from "./context";
import { SCENARIOS, type Scenario } from "../demo/scenarios";

const isMac = () => /Mac/.test(navigator.platform);

// The scenario in the page's address, replaced without loading the page again.
function putScenario(s: Scenario): void {
  const url = new URL(location.href);
  url.searchParams.set("scenario", s);
  history.replaceState(history.state, "", url);
}

// The panel's switch of the scenario, kept in the address: the browser preview's only. The program's
// window runs on its own adapters and has no scenario to switch.
export const scenarioChooser = (show: (s: Scenario) => void): ((s: Scenario) => void) | undefined =>
  inShell()
    ? undefined
    : (s) => {
        putScenario(s);
        show(s);
      };

export function DevPanel({ scenario, choose }: { scenario: Scenario; choose?(s: Scenario): void }) {
  const { t } = useApp();
  const id = useId();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (shortcutOf(e, isMac(), true) !== "dev-panel") return;
      e.preventDefault();
      setOpen((o) => !o);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  if (!open) return null;
  return (
    <aside className="dev-panel" aria-labelledby={`${id}-title`}>
      <header>
        <h2 id={`${id}-title`}>{t("dev.title")}</h2>
        <IconButton size="sm" label={t("common.close")} icon="✕" onClick={() => setOpen(false)} />
      </header>
      {choose && (
        <>
          <label className="field">
            <span className="field-label">{t("dev.scenario")}</span>
            <select value={scenario} onChange={(e) => choose(e.target.value as Scenario)}>
              {SCENARIOS.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          <small className="muted">{t("dev.scenario.hint")}</small>
        </>
      )}
      <small className="muted">{t(inShell() ? "dev.where.shell" : "dev.where.browser", { version: VERSION })}</small>
    </aside>
  );
}
