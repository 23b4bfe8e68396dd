// The one-time help screen of a computer nobody is signed in on: the help code to read out, the
// help's progress, a new code, the report of the helper afterwards, and the way back to sign-in.
import { useEffect, useRef, useState } from "react";
import { VERSION } from "../app/adapters";
import { Button, Dialog } from "../app/components";
import { useApp } from "../app/context";
import { WindowButtons } from "../app/Frame";
import { IncomingList } from "../incoming/IncomingList";
import { clock, CLAIMS } from "../incoming/request";
import { watchPermissions, readPermissions } from "../app/engine";
import { heldHostStatus, onHostStatus, putHostStatus } from "../pill/hostCache";
import { PillController } from "../pill/PillController";
import { openLink, siteLink } from "../shell/links";
import { platformOf } from "../shell/motion";
import { useNow } from "../shell/useNow";
import { invoke } from "../shell/bridge";
import { assistance } from "./bridge";
import { permissionsOf, permissionWarning } from "./permissions";
import { detailsFit, hostOfStatus, mergeStatus, panelOf, readHelpStatus, reportAcknowledged, type Busy, type HelpStatus, type ReportDraft } from "./status";
import "./help.css";

const POLL_MS = 2000;
// The product site's page on the calls and tricks of scammers.
const ANTI_FRAUD = "/anti-fraud";

export function GuestScreen({ onSignIn }: { onSignIn(): void }) {
  const { t } = useApp();
  const [status, setStatus] = useState<HelpStatus | null>(null);
  const [busy, setBusy] = useState<Busy>("startup");
  const [error, setError] = useState(false);
  const [reportOpen, setReportOpen] = useState(false);
  const [form, setForm] = useState<ReportDraft>({ claimed: null, details: "" });
  const [sent, setSent] = useState<ReportDraft | null>(null);
  const gen = useRef(0);
  const current = useRef<string | null>(null);
  const ending = useRef(false);
  const busyRef = useRef<Busy>("startup");
  busyRef.current = busy;
  const now = useNow(1000);

  const merge = (v: unknown) => {
    const s = readHelpStatus(v);
    if (!s || ending.current) return;
    setStatus((held) => mergeStatus(held, s, current.current));
    const host = s.id === current.current ? hostOfStatus(s) : null;
    if (host) putHostStatus(host);
    if (s.id === current.current && s.report_draft) {
      setForm(s.report_draft);
      setSent(s.report_draft);
    }
  };

  useEffect(() => {
    const mine = ++gen.current;
    (async () => {
      try {
        let s = await assistance.status();
        if (readHelpStatus(s)?.state === "idle" || readHelpStatus(s) === null) s = await assistance.start();
        if (mine !== gen.current || ending.current) return;
        current.current = readHelpStatus(s)?.id ?? null;
        merge(s);
      } catch {
        if (mine === gen.current) setError(true);
      } finally {
        if (mine === gen.current && !ending.current) setBusy(null);
      }
    })();
    const off = assistance.listen(merge);
    let polling = false;
    const poll = setInterval(() => {
      if (!current.current || ending.current || polling) return;
      polling = true;
      const g = gen.current;
      assistance
        .status()
        .then((s) => g === gen.current && merge(s), () => {})
        .finally(() => (polling = false));
    }, POLL_MS);
    return () => {
      off();
      clearInterval(poll);
      gen.current++;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const newCode = async () => {
    if (busyRef.current) return;
    ending.current = true;
    const mine = ++gen.current;
    setBusy("startup");
    setError(false);
    try {
      await assistance.end();
      if (mine !== gen.current) return;
      const s = await assistance.start();
      if (mine !== gen.current) return;
      current.current = readHelpStatus(s)?.id ?? null;
      ending.current = false;
      setStatus(null);
      merge(s);
      setSent(null);
      setForm({ claimed: null, details: "" });
    } catch {
      setError(true);
    } finally {
      if (mine === gen.current) {
        ending.current = false;
        setBusy(null);
      }
    }
  };

  const leaving = useRef(false);
  const signIn = async () => {
    if (leaving.current) return;
    leaving.current = ending.current = true;
    gen.current++;
    setBusy("ending");
    setError(false);
    try {
      await assistance.end();
      onSignIn();
    } catch {
      setError(true);
      setBusy(null);
      leaving.current = ending.current = false;
    }
  };

  const sendReport = async () => {
    const id = status?.id;
    const draft = sent ?? form;
    if (busy || !id || !detailsFit(draft.details)) return;
    setSent(draft);
    setBusy("report");
    setError(false);
    const mine = gen.current;
    const ok = await assistance.report(draft, id).then(reportAcknowledged, () => false);
    if (mine === gen.current && current.current === id) {
      setStatus((s) => s && { ...s, report_sent: ok || s.report_sent, report_pending: !ok });
      if (ok) setReportOpen(false);
      else setError(true);
      setBusy(null);
    }
  };

  const p = panelOf(status, busy, error, now);
  const permissions = usePermissions();
  const warning = permissionWarning(permissions, platformOf(navigator.userAgent, navigator.platform));
  const reportable = status?.state === "ended" && status.helper !== null;
  // A sent report stays on screen as "Report sent": the back end stops offering the report once it
  // is stored, and the confirmation must not vanish with the offer.
  const reportShown = reportable && (status.report_available !== false || status.report_sent);
  return (
    <div className="frame guest-screen">
      <div className="tabstrip">
        <div className="tab home active">
          <span className="mark" aria-hidden>◆</span>
          <span>{t("app.name")}</span>
        </div>
        <div className="drag" data-drag-region="" />
        <WindowButtons />
      </div>
      <div className="plate">
        <nav className="sidebar guest-panel" aria-label={t("guest.title")}>
          <span className="nav-item current" aria-current="page">
            <span className="icon" aria-hidden>◎</span>
            <span className="label">{t("guest.title")}</span>
          </span>
          <button type="button" className="nav-item" aria-disabled={busy === "ending"} onClick={() => void signIn()}>
            <span className="icon" aria-hidden>→</span>
            <span className="label">{t("guest.signIn")}</span>
          </button>
          <div className="grow" />
          <span className="version-chip">{t("version.beta", { version: VERSION })}</span>
        </nav>
        <main className="guest-main" id="main">
          <div className="guest-column">
            <h1>{t("guest.title")}</h1>
            <p className="muted guest-intro">{t(p.ended || p.expired ? "guest.againBody" : "guest.intro")}</p>
            <section className="section guest-card" aria-live="polite">
              <h2>{t(p.ended ? "guest.last" : "guest.code")}</h2>
              {p.code && (
                <div className="guest-code">
                  <strong translate="no">{p.code}</strong>
                  <Button onClick={() => void navigator.clipboard?.writeText(p.code!).catch(() => {})}>{t("guest.copy")}</Button>
                </div>
              )}
              <p className={`guest-status${error ? " failed" : ""}`} data-state={status?.state ?? "startup"}>
                <span className="dot" aria-hidden />
                {t(p.statusKey)}
              </p>
              {p.usable && <p className="muted guest-expires">{t("guest.expires", { time: clock(p.remaining) })}</p>}
              {status?.helper && (
                <p className="guest-helper" translate="no">
                  {status.helper}
                </p>
              )}
              {p.usable && <p className="muted">{t("guest.consent")}</p>}
              {p.ended && <p className="muted">{t("guest.closed")}</p>}
              {reportable && status.report_available === false && !status.report_sent && <p className="muted">{t("guest.reportExpired")}</p>}
              {(p.showNew || reportShown) && (
                <div className="guest-actions">
                  {p.showNew && (
                    <Button variant="primary" disabled={busy !== null} onClick={() => void newCode()}>
                      {t("guest.new")}
                    </Button>
                  )}
                  {reportShown && (
                    <Button disabled={busy !== null || status.report_sent} onClick={() => setReportOpen(true)}>
                      {t(status.report_sent ? "security.report_sent" : status.report_pending ? "common.retry" : "security.report")}
                    </Button>
                  )}
                </div>
              )}
            </section>
            {warning && (
              <div className="banner banner-warning guest-permission" role="alert">
                <div className="banner-text">
                  <span>{t(warning.key, { app: t("app.name") })}</span>
                </div>
                <Button onClick={() => void askPermission(warning.ask)}>{t("thisComputer.fix")}</Button>
              </div>
            )}
            <div className="banner banner-warning guest-scam">
              <div className="banner-text">
                <span>{t("thisComputer.scamLine")}</span>
              </div>
              <Button variant="link" onClick={() => void openLink(siteLink(ANTI_FRAUD)).catch(() => {})}>
                {t("thisComputer.scamMore")}
              </Button>
            </div>
          </div>
        </main>
      </div>
      {reportOpen && (
        <Dialog className="guest-report" labelledBy="guest-report-title" close={() => setReportOpen(false)}>
          <h2 id="guest-report-title">{t("security.report")}</h2>
          <label className="field">
            <span className="field-label">{t("report.claimed")}</span>
            <select
              disabled={sent !== null || busy === "report"}
              value={form.claimed ?? ""}
              onChange={(e) => setForm({ ...form, claimed: e.target.value || null })}
            >
              <option value="">—</option>
              {CLAIMS.map((c) => (
                <option key={c} value={c}>
                  {t(`report.claimed.${c}`)}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span className="field-label">{t("guest.reportDetails")}</span>
            <textarea
              rows={4}
              maxLength={2000}
              disabled={sent !== null || busy === "report"}
              value={form.details}
              onChange={(e) => setForm({ ...form, details: e.target.value })}
            />
          </label>
          {error && (
            <p className="field-warning" role="alert">
              {t("guest.reportError")}
            </p>
          )}
          <div className="dialog-actions">
            <Button onClick={() => setReportOpen(false)}>{t("report.back")}</Button>
            <Button variant="primary" disabled={busy !== null || !detailsFit((sent ?? form).details)} onClick={() => void sendReport()}>
              {t(sent ? "common.retry" : "guest.sendReport")}
            </Button>
          </div>
        </Dialog>
      )}
      {status && (
        <>
          <IncomingList />
          <PillController />
        </>
      )}
    </div>
  );
}

// This computer's permissions as its cached host status has them, asked again every 3 s while one is
// missing (a grant made in the system's settings shows without a restart).
function usePermissions() {
  const [permissions, setPermissions] = useState(() => permissionsOf(heldHostStatus()));
  useEffect(() => onHostStatus((h) => setPermissions(permissionsOf(h))), []);
  useEffect(
    () =>
      watchPermissions({ address: null, online: false, permissions }, readEnginePermissions, (s) => {
        if (s.permissions) putPermissions(s.permissions);
      }),
    [permissions],
  );
  return permissions;
}

const readEnginePermissions = () => invoke("engine_permissions").then(readPermissions);

// The permissions read afresh go into the cached host status, so every reader of it sees them.
const putPermissions = (permissions: ReturnType<typeof readPermissions>) => {
  const held = heldHostStatus();
  putHostStatus({ ...(held !== null && typeof held === "object" ? held : {}), permissions });
};

// "Fix": the system is asked for the permission, then this computer's permissions are read again.
// Linux grants screen capture through no dialog of ours: the ask comes back at once and the read
// tells whether capture works now.
async function askPermission(kind: "screen_recording" | "accessibility") {
  await invoke("engine_ask_permission", { kind }).catch(() => {});
  const p = await readEnginePermissions().catch(() => null);
  if (p) putPermissions(p);
}
