// The security log's page and the problem-report dialog: neither is part of the first view, so they
// load on their own and are fetched once the main frame is up.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { debugLog } from "../shell/bridge";
import { groupDigits } from "../shell/palette";
import { nearDate } from "../shell/time";
import { Button, Dialog } from "../app/components";
import { withName } from "../app/names";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import type { AccountOps } from "./adaptor";
import { rejectionText as rejection } from "./types";
import { rowDetail, rowTone, type LogRow } from "./activity";
import { securityRows } from "./Activity";
import { DEVICES_CHANGED } from "./devices_store";

const TONE_ICON: Record<string, string> = { danger: "!", warning: "▲", accent: "✓", encryption: "⚿", neutral: "•" };

export function SecurityLogPage({ account }: { account: AccountOps }) {
  const { t, locale } = useApp();
  const [rows, setRows] = useState<LogRow[] | null>(null);
  const [failed, setFailed] = useState(false);
  const fetchRows = useCallback(() => {
    setFailed(false);
    securityRows(account).then(
      (r) => setRows(r.rows),
      () => setFailed(true),
    );
  }, [account]);
  useEffect(() => {
    fetchRows();
    window.addEventListener(DEVICES_CHANGED, fetchRows);
    return () => window.removeEventListener(DEVICES_CHANGED, fetchRows);
  }, [fetchRows]);
  const when = (at: string) => {
    const d = new Date(at);
    // The date as the rest of the window writes one, with its time of day in the same form.
    return Number.isNaN(d.getTime()) ? "" : nearDate(d, new Date(), locale);
  };
  let body;
  if (failed && !rows)
    body = (
      <div className="devices-failed" role="alert">
        <span aria-hidden>!</span>
        <span>{t("security.failed")}</span>
        <Button onClick={fetchRows}>{t("common.retry")}</Button>
      </div>
    );
  else if (!rows)
    body = (
      <ul className="security-rows" aria-busy="true">
        {[0, 1, 2, 3].map((i) => (
          <li key={i} className="security-row">
            <span className="placeholder-line" />
          </li>
        ))}
      </ul>
    );
  else if (rows.length === 0) body = <p className="muted">{t("security.empty")}</p>;
  else
    body = (
      <ul className="security-rows">
        {rows.map((r) => {
          const detail = rowDetail(r, groupDigits);
          const tone = rowTone(r.kind);
          return (
            <li key={r.id} className="security-row">
              <span className={`security-icon tone-${tone}`} aria-hidden>{TONE_ICON[tone]}</span>
              <div className="security-text">
                <span className="account-row-label">
                  <strong>{t(`security.${r.kind}`)}</strong>
                  {r.first_contact && <span className="pill-badge warning">{t("security.request_declined.first")}</span>}
                </span>
                {detail && <small className="muted security-detail">{withName(t(detail.key, detail.args), detail.name, detail.self)}</small>}
              </div>
              <small className="muted">{when(r.at)}</small>
            </li>
          );
        })}
      </ul>
    );
  return (
    <div className="security-page">
      <h1 className="sr-only">{t("security.title")}</h1>
      <p className="muted">{t("security.subtitle")}</p>
      <section className="section">{body}</section>
    </div>
  );
}

// "Report a problem": the text, whether to attach the diagnostics and whether a reply is welcome.
// Cancel keeps what was typed; a failed send leaves the dialog open with its text.
export function FeedbackDialog({ account, close }: { account: AccountOps; close(): void }) {
  const { t } = useApp();
  const toast = useToast();
  const id = useId();
  const [text, setText] = useState(() => kept.text);
  const [attach, setAttach] = useState(() => kept.attach);
  const [contact, setContact] = useState(() => kept.contact);
  const [empty, setEmpty] = useState(false);
  const [sending, setSending] = useState(false);
  // Why the last send did not go; the text stays in the dialog (and for its next opening).
  const [notSent, setNotSent] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => area.current?.focus(), []);
  const cancel = () => {
    Object.assign(kept, { text, attach, contact });
    close();
  };
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const message = text.trim();
    if (!message) {
      setEmpty(true);
      area.current?.focus();
      return;
    }
    setSending(true);
    setNotSent(null);
    let why: string | null = notSentReason(undefined);
    try {
      const r = await account.activity.sendFeedback({ message, attach, contact });
      why = r.ok ? null : notSentReason(r.error);
      if (!r.ok) debugLog(`feedback: not sent: ${r.error ?? "no reason given"}`);
    } catch (err) {
      debugLog(`feedback: not sent: ${rejection(err)}`);
    }
    setSending(false);
    if (why) {
      Object.assign(kept, { text, attach, contact });
      setNotSent(why);
      return;
    }
    Object.assign(kept, { text: "", attach: false, contact: false });
    toast({ title: t("feedback.sent") });
    close();
  };
  return (
    <Dialog className="feedback" labelledBy={`${id}-title`} describedBy={`${id}-desc`} close={cancel}>
      <form className="dialog-body" onSubmit={(e) => void submit(e)}>
        <h2 id={`${id}-title`}>{t("feedback.title")}</h2>
        <p id={`${id}-desc`} className="muted">{t("feedback.description")}</p>
        <label htmlFor={`${id}-text`}>{t("feedback.label")}</label>
        <textarea
          id={`${id}-text`}
          ref={area}
          rows={5}
          className="feedback-text"
          placeholder={t("feedback.placeholder")}
          value={text}
          aria-invalid={empty || undefined}
          aria-describedby={empty ? `${id}-empty` : undefined}
          onChange={(e) => {
            setText(e.target.value);
            setEmpty(false);
          }}
        />
        {empty && (
          <p id={`${id}-empty`} className="error-line" role="alert">
            {t("feedback.empty")}
          </p>
        )}
        <label className="check">
          <input type="checkbox" checked={attach} onChange={(e) => setAttach(e.target.checked)} />
          <span>{t("feedback.attachLog")}</span>
        </label>
        <small className="muted check-hint">{t("feedback.attachLog.hint")}</small>
        <label className="check">
          <input type="checkbox" checked={contact} onChange={(e) => setContact(e.target.checked)} />
          <span>{t("feedback.contact")}</span>
        </label>
        {/* Its place is kept: the buttons stay where the pointer goes for them. */}
        <p className="error-line feedback-not-sent" role="alert">
          {notSent && t(notSent)}
        </p>
        <div className="dialog-actions">
          <button type="button" className="button button-secondary" onClick={cancel}>{t("common.cancel")}</button>
          <button type="submit" className="button button-primary" disabled={sending}>
            {sending ? t("feedback.sending") : t("common.send")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// What the dialog says of a report that did not go, by the answer's error; any other error is a
// refusal it cannot explain further.
const NOT_SENT: Record<string, string> = {
  unavailable: /*msg*/ "feedback.notSent.unavailable",
  network: /*msg*/ "feedback.notSent.network",
  unauthorized: /*msg*/ "feedback.notSent.unauthorized",
  "rate-limited": /*msg*/ "feedback.notSent.rate-limited",
};
const notSentReason = (error: string | undefined) => (error && NOT_SENT[error]) || /*msg*/ "feedback.notSent.failed";

// What a cancelled dialog had, for the next opening in this window.
const kept = { text: "", attach: false, contact: false };
