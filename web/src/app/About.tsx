// The about dialog: the product, its version, the update status and the product's links.
import { openLink, SITE } from "../shell/links";
import { Button, Dialog } from "./components";
import { useApp } from "./context";
import { useUpdates } from "./Updates";

export function AboutDialog({ close }: { close(): void }) {
  const { t } = useApp();
  const { machine, state, version, openUpdates } = useUpdates();
  const update = state.kind === "available" || state.kind === "downloading" || state.kind === "ready" ? state.update : null;
  const status =
    state.kind === "checking"
      ? t("updates.checking")
      : state.kind === "unset"
        ? t("thisComputer.updates.notSetUp")
      : state.kind === "error"
        ? t("updates.error")
        : update
          ? t("about.available", { version: update.version })
          : t("updates.upToDate");
  return (
    <Dialog className="about" labelledBy="about-title" close={close}>
      <button className="icon-button corner-close" aria-label={t("common.close")} title={t("common.close")} onClick={close}>
        ✕
      </button>
      <h1 id="about-title" className="sr-only">{t("about.title")}</h1>
      <span className="mark big" aria-hidden>◆</span>
      <p className="product">{t("app.name")}</p>
      <p className="muted">{t("about.version", { version })}</p>
      <p>{t("about.tagline")}</p>
      <p className="muted">{t("about.engine")}</p>
      <div className="status-box" role="status">
        <span>{status}</span>
        {update ? (
          <Button
            variant="primary"
            onClick={() => {
              close();
              openUpdates();
            }}
          >
            {t("version.update", { version: update.version })}
          </Button>
        ) : state.kind === "unset" ? null : (
          <Button disabled={state.kind === "checking"} onClick={() => void machine.check()}>{t("about.check")}</Button>
        )}
      </div>
      <nav className="about-links">
        <button className="link" onClick={() => void openLink(`${SITE}/`)}>{t("about.site")}</button>
        <button className="link" onClick={() => void openLink(`${SITE}/legal/privacy/`)}>{t("about.privacy")}</button>
        <button className="link" onClick={() => void openLink(`${SITE}/legal/terms/`)}>{t("about.terms")}</button>
      </nav>
      <small className="muted">{t("about.copyright", { year: new Date().getFullYear() })}</small>
    </Dialog>
  );
}
