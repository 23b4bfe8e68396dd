// The about dialog: the product, its version and the update check.
import { useEffect, useState } from "react";
import type { Adapters, UpdateState } from "./adapters";
import { Button } from "./components";
import { useApp } from "./context";

export function AboutDialog({ adapters, close }: { adapters: Adapters; close(): void }) {
  const { t } = useApp();
  const [state, setState] = useState<UpdateState | null>(null);
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    adapters.updater.state().then(setState, () => setState(null));
  }, [adapters]);
  const check = () => {
    setChecking(true);
    adapters.updater.state().then(
      (s) => (setState(s), setChecking(false)),
      () => setChecking(false),
    );
  };
  return (
    <div className="backdrop" onMouseDown={close}>
      <div
        className="dialog about"
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
        onMouseDown={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && close()}
      >
        <span className="mark big" aria-hidden>◆</span>
        <h1 id="about-title">{t("about.title")}</h1>
        <p>{t("about.tagline")}</p>
        <p className="muted">{t("about.version", { version: state?.current ?? "…" })}</p>
        <p className="muted">{t("about.engine")}</p>
        {state?.available && <p>{t("about.available", { version: state.available.version })}</p>}
        <footer>
          <Button onClick={check} disabled={checking}>{checking ? t("updates.checking") : t("about.check")}</Button>
          <Button variant="primary" onClick={close}>{t("common.close")}</Button>
        </footer>
      </div>
    </div>
  );
}
