import "./boot/first";
import "./boot/autofocus";
import { lazy, StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { MainApp, startFirstRun } from "./app/App";
import { SettingsProvider } from "./app/context";
import { catalogues } from "./i18n/load";
import { interfaceLanguage } from "./i18n/locale";
import { installDiagnostics } from "./shell/diagnostics";
import { chooseRoot } from "./shell/roots";
import { defaultStorage, dropRetiredEntries, readSetting } from "./shell/settings";
import { installStalePressGuard } from "./shell/stalePresses";
import { installTooltips } from "./shell/tooltips";
import "./styles.css";

const PillRoot = lazy(() => import("./roots/Pill"));
const IncomingRoot = lazy(() => import("./roots/Incoming"));
const AgentRoot = lazy(() => import("./roots/Agent"));

performance.mark("quil:main");
dropRetiredEntries(defaultStorage());
installDiagnostics();
installStalePressGuard();

// The engine check runs after the bundle is requested but before a module runs; the old-engine mark
// is read once the document has been parsed. The first texts come with the active language's chunk,
// fetched while the document finishes.
async function start() {
  const kind = chooseRoot(window, location.search);
  const el = document.getElementById("root");
  if (kind === "none" || !el) return;
  const browser = navigator.languages ?? [navigator.language];
  const first = kind === "main" ? startFirstRun() : undefined;
  await catalogues.load(interfaceLanguage(readSetting(defaultStorage(), "locale"), browser));
  performance.mark("quil:texts");
  // The small windows (the pill, a request) keep the web view's tooltips, which may reach past them.
  if (kind === "main" || kind === "agent") installTooltips();
  const body =
    kind === "pill" ? <PillRoot /> : kind === "incoming" ? <IncomingRoot /> : kind === "agent" ? <AgentRoot /> : <MainApp first={first} />;
  createRoot(el).render(
    <StrictMode>
      <SettingsProvider>
        <Suspense fallback={null}>{body}</Suspense>
      </SettingsProvider>
    </StrictMode>,
  );
}
void start();
