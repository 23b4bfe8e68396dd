import "./boot/first";
import { lazy, StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { MainApp } from "./app/App";
import { SettingsProvider } from "./app/context";
import { installDiagnostics } from "./shell/diagnostics";
import { chooseRoot } from "./shell/roots";
import { defaultStorage, dropRetiredEntries } from "./shell/settings";
import "./styles.css";

const PillRoot = lazy(() => import("./roots/Pill"));
const IncomingRoot = lazy(() => import("./roots/Incoming"));
const AgentRoot = lazy(() => import("./roots/Agent"));

performance.mark("quil:main");
dropRetiredEntries(defaultStorage());
installDiagnostics();

// The engine check runs after the bundle is requested but before a module runs; the old-engine mark
// is read once the document has been parsed.
function start() {
  const kind = chooseRoot(window, location.search);
  const el = document.getElementById("root");
  if (kind === "none" || !el) return;
  const body =
    kind === "pill" ? <PillRoot /> : kind === "incoming" ? <IncomingRoot /> : kind === "agent" ? <AgentRoot /> : <MainApp />;
  createRoot(el).render(
    <StrictMode>
      <SettingsProvider>
        <Suspense fallback={null}>{body}</Suspense>
      </SettingsProvider>
    </StrictMode>,
  );
}
start();
