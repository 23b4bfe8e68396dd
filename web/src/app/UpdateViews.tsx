// The update screens: the "Version and updates" section, the update banner's content, the version
// chip of the sidebar and the about dialog's status box.
import { useEffect, useState } from "react";
import { relativeMoment } from "../shell/time";
import { megabytes, percent, type UpdateState } from "../shell/updates";
import { Button, Section, SwitchRow } from "./components";
import { useApp } from "./context";
import { useUpdates } from "./Updates";

// The relative time of the last check, refreshed every 30 s.
function useCheckedAt(at: number | null): string {
  const { t, locale } = useApp();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const i = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(i);
  }, []);
  if (at === null) return "";
  const m = relativeMoment(new Date(at), new Date(Math.max(now, at)), locale);
  return "key" in m ? t(m.key, m.args) : "";
}

export function updateStatusText(s: UpdateState, t: (k: string, a?: Record<string, string | number>) => string, locale: string, checkedAt: string): string {
  switch (s.kind) {
    case "checking":
      return t("updates.checking");
    case "unset":
      return t("thisComputer.updates.notSetUp");
    case "idle":
      return `${t("updates.upToDate")} · ${t("updates.checkedAt", { when: checkedAt })}`;
    case "error":
      return t("updates.error");
    case "available":
      return s.update.size_bytes
        ? t("updates.available", {
            version: s.update.version,
            size: t("updates.mb", { value: megabytes(s.update.size_bytes, locale) }),
          })
        : t("updates.available.noSize", { version: s.update.version });
    case "downloading":
      return t("updates.downloading", {
        version: s.update.version,
        received: t("updates.mb", { value: megabytes(s.received, locale) }),
        total: t("updates.mb", { value: megabytes(s.total, locale) }),
      });
    case "ready":
      return t("updates.ready", { version: s.update.version });
  }
}

export function UpdatesSection({ openFeedback }: { openFeedback?: () => void }) {
  const { t, locale, settings, set } = useApp();
  const { machine, state, version, whatsNew, whatsNewOpen } = useUpdates();
  const checkedAt = useCheckedAt(state.kind === "idle" ? state.checkedAt : null);
  return (
    <Section id="settings-updates" title={t("updates.title")}>
      <div className="row">
        <span className="mark" aria-hidden>◆</span>
        <span className="grow">
          <strong>{t("updates.current", { version })}</strong>
          <br />
          <small className="muted update-status" role="status">
            {updateStatusText(state, t, locale, checkedAt)}
          </small>
        </span>
        {state.kind === "available" ? (
          <Button variant="primary" onClick={() => void machine.download()}>{t("updates.download")}</Button>
        ) : state.kind === "ready" ? (
          <Button variant="primary" onClick={() => void machine.restart()}>{t("updates.restart")}</Button>
        ) : state.kind === "downloading" || state.kind === "unset" ? null : (
          <Button disabled={state.kind === "checking"} onClick={() => void machine.check()}>{t("updates.check")}</Button>
        )}
      </div>
      {state.kind === "downloading" && (
        <div
          className="progress"
          role="progressbar"
          aria-label={t("updates.title")}
          aria-valuemin={0}
          aria-valuemax={Math.max(state.total, state.received, 1)}
          aria-valuenow={state.received}
          aria-valuetext={`${percent(state.received, state.total)}%`}
        >
          <div style={{ width: `${percent(state.received, state.total)}%` }} />
        </div>
      )}
      {/* A copy with no updater has no downloads to automate and no channel to follow. */}
      {state.kind !== "unset" && (
        <>
          <SwitchRow
            label={t("updates.auto")}
            description={t("updates.auto.body")}
            checked={settings["auto-update"]}
            onChange={(v) => set("auto-update", v)}
          />
          <p className="muted">
            {t("common.labelValue", { label: t("updates.channel"), value: t("updates.channel.beta") })} ·{" "}
            {t("updates.channel.stableSoon")}
          </p>
        </>
      )}
      {whatsNew && (
        <details className="whats-new" open={whatsNewOpen}>
          <summary>{t("updates.whatsNew", { version: whatsNew.version })}</summary>
          <ul>
            {whatsNew.items.map((i, n) => (
              <li key={n}>
                <strong>{i.title}</strong>
                <p className="muted">{i.body}</p>
              </li>
            ))}
          </ul>
        </details>
      )}
      <Button variant="ghost" onClick={openFeedback}>{t("updates.feedback")}</Button>
    </Section>
  );
}

// The chip at the bottom of the sidebar; only an icon, and only with an update, when collapsed.
export function VersionChip({ collapsed }: { collapsed: boolean }) {
  const { t } = useApp();
  const { state, version, openUpdates } = useUpdates();
  const update = state.kind === "available" || state.kind === "downloading" || state.kind === "ready" ? state.update : null;
  if (collapsed)
    return update ? (
      <button className="icon-button version-chip" aria-label={t("version.update", { version: update.version })} title={t("version.update", { version: update.version })} onClick={openUpdates}>
        ⬆
      </button>
    ) : null;
  let text = t("version.beta", { version });
  if (update)
    text +=
      " · " +
      (state.kind === "ready"
        ? t("version.ready")
        : state.kind === "downloading"
          ? t("version.downloading", { percent: `${percent(state.received, state.total)}%` })
          : t("version.updateShort"));
  return (
    <button className={`version-chip${update ? " has-update" : ""}`} title={update ? t("version.update", { version: update.version }) : undefined} onClick={openUpdates}>
      {text}
    </button>
  );
}
