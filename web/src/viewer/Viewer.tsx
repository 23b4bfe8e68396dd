// The viewer's screens in the main window: the connect box, the progress steps and the failure bar,
// the password dialog (each session's panel is in SessionPanel.tsx).
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { openLink, SITE } from "../shell/links";
import { Button, Dialog } from "../app/components";
import { useApp } from "../app/context";
import { groupDigits, targetKey, targetName } from "./address";
import { pastedText, typedDigits } from "./helpcode";
import { failureText, nodeOf, PUNCH_DEADLINE_MS, stepText, type PasswordPrompt } from "./provider";
import { qualityOf } from "./sessions";
import { submitOf, suggestions, suggestionTarget, type Suggestion } from "./suggest";
import { useViewer } from "./useViewer";
import { leftText } from "../shell/time";

// --- The connect box ------------------------------------------------------------------------------

export function ConnectBox() {
  const { t } = useApp();
  const v = useViewer();
  const [text, setText] = useState("");
  const [open, setOpen] = useState(false);
  const [sel, setSel] = useState(-1);
  const [hint, setHint] = useState<string | null>(null);
  const list = useMemo(() => suggestions(text, v.computers, v.recents), [text, v.computers, v.recents]);
  const label = (s: Suggestion) =>
    s.kind === "address" ? t("connect.toAddress", { address: groupDigits(s.address) }) : s.kind === "computer" ? s.computer.name : targetName(suggestionTarget(s));
  const choose = (s: Suggestion) => {
    if (s.kind === "recent" && s.visit.rotating) {
      setText("");
      setOpen(false);
      return setHint("connect.rotatingHint");
    }
    setOpen(false);
    setText("");
    v.connect(suggestionTarget(s));
  };
  const field = useRef<HTMLInputElement>(null);
  const caret = useRef<number | null>(null);
  const shift = useRef(false);
  const blur = useRef<ReturnType<typeof setTimeout> | null>(null);
  useLayoutEffect(() => {
    if (caret.current === null || !field.current) return;
    field.current.setSelectionRange(caret.current, caret.current);
    caret.current = null;
  }, [text]);
  const submit = () => {
    const r = submitOf(text, open && sel >= 0 ? list[sel] ?? null : null, list, v.computers);
    if (r.kind === "hint") {
      field.current?.focus();
      return setHint(r.key);
    }
    if (r.kind === "choose") {
      field.current?.focus();
      setOpen(true);
      return setHint("connect.several");
    }
    setHint(null);
    setOpen(false);
    setText("");
    // A help code joins through the same connection flow; Shift opens it as a background tab.
    if (r.kind === "help") v.connect({ address: r.code }, { mode: shift.current ? "new-window" : "window", origin: "bar" });
    else v.connect(r.target);
  };
  return (
    <form
      className="connect-box"
      role="search"
      onKeyDownCapture={(e) => (shift.current = e.shiftKey)}
      onMouseDownCapture={(e) => (shift.current = e.shiftKey)}
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <label htmlFor="connect-field">{t("connect.title")}</label>
      <div className="connect-row">
        <input
          id="connect-field"
          role="combobox"
          aria-expanded={open && list.length > 0}
          aria-controls="connect-list"
          aria-activedescendant={open && sel >= 0 ? `connect-opt-${sel}` : undefined}
          autoComplete="off"
          placeholder={t("connect.placeholder")}
          ref={field}
          value={text}
          onChange={(e) => {
            const typed = typedDigits(e.target.value, e.target.selectionStart ?? e.target.value.length);
            if (typed) caret.current = typed.caret;
            setText(typed ? typed.text : e.target.value);
            setHint(null);
            setOpen(true);
            setSel(-1);
          }}
          onPaste={(e) => {
            const found = pastedText(e.clipboardData.getData("text"));
            if (!found) return;
            e.preventDefault();
            setHint(null);
            if (found.kind === "help") {
              setText(groupDigits(found.code));
              setOpen(false);
              setSel(-1);
            } else {
              setText(groupDigits(found.address));
              setOpen(true);
              setSel(0);
            }
          }}
          onFocus={() => {
            // Back in the field before the list went (Connect pressed, which offers the matches):
            // the list stays.
            if (blur.current) clearTimeout(blur.current);
            setOpen(true);
          }}
          onBlur={() => (blur.current = setTimeout(() => setOpen(false), 150))}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              setOpen(true);
              if (list.length) setSel((i) => (e.key === "ArrowDown" ? (i + 1) % list.length : (i <= 0 ? list.length : i) - 1));
            } else if (e.key === "Escape") {
              if (open) setOpen(false);
              else setText("");
            }
          }}
        />
        <Button variant="primary">{t("common.connect")}</Button>
      </div>
      {/* Before the list, which then opens below it. */}
      {hint && (
        <p className="hint" role="alert">
          {t(hint)}
        </p>
      )}
      {open && list.length > 0 && (
        <ul id="connect-list" role="listbox" className="connect-list" data-rm-float="" data-popover="">
          {list.map((s, i) => (
            <li
              key={i}
              id={`connect-opt-${i}`}
              role="option"
              aria-selected={i === sel}
              onMouseDown={(e) => {
                e.preventDefault();
                choose(s);
              }}
            >
              <span>{label(s)}</span>
              <small className="muted">
                {s.kind === "recent" && s.visit.rotating ? t("connect.rotatingDetail") : s.kind !== "address" ? groupDigits(suggestionTarget(s).address) : ""}
              </small>
            </li>
          ))}
        </ul>
      )}
    </form>
  );
}

// --- Progress and failures ------------------------------------------------------------------------

const NODES = [/*msg*/ "steps.node.search", /*msg*/ "steps.node.direct", /*msg*/ "steps.node.secure", /*msg*/ "steps.node.confirm"];

export function ConnectProgress() {
  const { t } = useApp();
  const v = useViewer();
  const c = v.connection;
  const [, tick] = useState(0);
  const [announce, setAnnounce] = useState("");
  const target = c.target;
  const s = c.progress;
  const step = s && target ? stepText(s, target.address, t) : "";
  useEffect(() => {
    if (c.visible && c.phase === "pending" && step) setAnnounce(step);
  }, [c.visible, c.phase, step]);
  const punching = s?.state === "punching" && c.punchStart !== null;
  const awaiting = s?.state === "awaiting_host" && c.awaitUntil !== null;
  // The direct attempt's own time: counted down while it runs. The engine may go on trying past it
  // (by the relay, or waiting for an answer), so at zero the count stops and goes from the screen
  // rather than standing at "0.0 s".
  const punchLeft = () =>
    punching && c.punchStart !== null
      ? Math.max(0, Math.ceil(((s.detail?.deadline_ms ?? PUNCH_DEADLINE_MS) - (performance.now() - c.punchStart)) / 100) / 10)
      : 0;
  const counting = punchLeft() > 0;
  useEffect(() => {
    if (!counting && !awaiting) return;
    const timer = setInterval(() => tick((n) => n + 1), counting ? 100 : 250);
    return () => clearInterval(timer);
  }, [counting, awaiting]);
  if (!target) return null;
  const key = targetKey(target);
  if (c.phase === "failed") {
    const f = c.failures[key];
    if (!f || f.claimed) return null;
    const invalidCode = f.detail.reason === "assistance_code_invalid";
    return (
      <div className="connect-failed" role="alert" data-rm-float="">
        <div>
          <strong>{t("steps.failed")}</strong>
          <p>{failureText(f.detail, target.address, t)}</p>
        </div>
        <div className="actions">
          <Button variant="primary" onClick={() => v.provider.retry()}>{t("common.retry")}</Button>
          {!invalidCode && <Button variant="ghost" onClick={() => void openLink(`${SITE}/help/connect`)}>{t("common.more")}</Button>}
          <Button variant="ghost" onClick={() => v.provider.dismiss()}>{t("steps.dismiss")}</Button>
        </div>
      </div>
    );
  }
  if (!c.visible || !s) return null;
  const node = nodeOf(s.state);
  const left = counting ? punchLeft() : null;
  const sas = s.state === "awaiting_host" && s.detail?.sas ? groupDigits(s.detail.sas) : null;
  return (
    <div className="connect-progress" data-state={s.state} data-rm-float="">
      <ol className="steps">
        {NODES.map((k, i) => (
          <li key={k} className={i < node ? "done" : i === node ? "current" : ""} aria-current={i === node ? "step" : undefined}>
            {t(i === 1 && c.relayUsed ? "steps.node.relay" : k)}
          </li>
        ))}
      </ol>
      <p className="step-text">
        {step}
        {left !== null && <span className="countdown"> {left.toFixed(1)} s</span>}
        {awaiting && c.awaitUntil !== null && <span className="countdown"> {leftText(c.awaitUntil, performance.now())}</span>}
      </p>
      {sas && (
        <div className="sas">
          <small>{t("steps.sas.label")}</small>
          <code>{sas}</code>
          <small className="muted">{t("steps.sas.hint")}</small>
        </div>
      )}
      {s.state === "awaiting_host" && c.phase === "pending" && (
        <Button variant="ghost" onClick={() => v.provider.usePassword()}>{t("steps.usePassword")}</Button>
      )}
      {c.phase === "pending" && <Button onClick={() => v.provider.cancel()}>{t("steps.cancel")}</Button>}
      <div className="sr-only" aria-live="polite">{announce}</div>
    </div>
  );
}

export function PasswordDialog() {
  const v = useViewer();
  const p = v.connection.password;
  // The form lives only while a password is asked for: what was typed for one prompt (the password
  // that was accepted, too) is not kept for the next one, nor shown in it before it clears.
  return p ? <PasswordForm p={p} /> : null;
}

function PasswordForm({ p }: { p: PasswordPrompt }) {
  const { t } = useApp();
  const v = useViewer();
  const [text, setText] = useState("");
  const [shown, setShown] = useState(false);
  // A new answer for the same dialog clears what was typed; the form's first run does not, as it
  // would clear what was typed before it ran (its field is empty when it opens).
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current && !p.checking) setText("");
    opened.current = true;
  }, [p.wrong, p.checking, p]);
  return (
    <Dialog
      className="password-dialog"
      labelledBy="password-title"
      describedBy="password-body"
      // Opened beside a waiting request, Escape leaves the request waiting; otherwise it ends the attempt.
      close={() => (p.byChoice ? v.provider.askPerson() : v.provider.cancel())}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (p.absent) v.provider.askPerson();
          else if (text) v.provider.submitPassword(text);
        }}
      >
        <h2 id="password-title">{t("password.title", { name: p.name })}</h2>
        {/* A computer that has no password is not said to ask for one: the body says so instead. */}
        <p id="password-body" className={p.absent ? "error" : undefined} role={p.absent ? "alert" : undefined}>
          {t(p.absent ? "password.absent" : p.only ? "password.body.only" : "password.body")}
        </p>
        {/* No password there: no field either, as no password typed would let anyone in. */}
        {!p.absent && (
          <>
            <label htmlFor="password-field">{t("password.label")}</label>
            <div className="password-row">
              <input id="password-field" type={shown ? "text" : "password"} autoFocus autoComplete="off" value={text} onChange={(e) => setText(e.target.value)} />
              <button type="button" className="icon-button" aria-pressed={shown} aria-label={t(shown ? "password.hide" : "password.show")} onClick={() => setShown((x) => !x)}>
                {shown ? "◉" : "◎"}
              </button>
            </div>
          </>
        )}
        <p className={p.wrong && !p.absent ? "hint error" : "hint"} role={p.wrong && !p.absent ? "alert" : p.withdrawing ? "status" : undefined}>
          {t(p.withdrawing ? "password.withdrawing" : p.absent ? "password.hint" : p.saved ? "password.notAccepted" : p.wrong ? "password.wrong" : "password.hint")}
        </p>
        <div className="actions">
          {/* That computer takes no requests: asking the person there would only bring this back. */}
          {!p.only && !p.absent && (
            <Button variant="ghost" disabled={p.checking} onClick={() => v.provider.askPerson()}>
              {t(p.byChoice ? "password.keepWaiting" : "password.askPerson")}
            </Button>
          )}
          {/* Kept together when the row is too narrow for all three: the other way goes above. */}
          <span className="actions-end">
            <Button onClick={() => v.provider.cancel()}>{t("common.cancel")}</Button>
            {p.absent ? (
              <button className="button button-primary" type="submit" autoFocus>
                {t("password.askPerson")}
              </button>
            ) : (
              <button className="button button-primary" type="submit" disabled={p.checking || !text}>
                {t(p.checking ? "password.checking" : "password.connect")}
              </button>
            )}
          </span>
        </div>
      </form>
    </Dialog>
  );
}

// --- A session's panel ----------------------------------------------------------------------------

export const qualityKey = (rtt: number | undefined, quietMs?: number) => `viewer.quality.${qualityOf(rtt, quietMs)}`;
// The quality line's arguments: the round trip, and the whole seconds nothing has come.
export const qualityArgs = (ms: string, quietMs: number | undefined) => ({ ms, s: Math.floor((quietMs ?? 0) / 1000) });

// A computer card that started an attempt shows its failure itself (on the card's back), and claims
// it so that the failure bar does not show it as well.
export function CardFailure({ computerId }: { computerId: string }) {
  const { t } = useApp();
  const v = useViewer();
  const f = v.connection.failures[computerId];
  const mine = f?.origin === "card";
  // Claimed before the page is painted: after it, the bar would show (and announce) the failure for a
  // moment as well.
  useLayoutEffect(() => {
    if (mine) v.provider.claimFailure(computerId);
  }, [mine, computerId, v.provider]);
  if (!f || !mine) return null;
  return (
    <div className="card-failed" role="alert">
      <strong>{t("card.failed")}</strong>
      <span>{failureText(f.detail, f.target.address, t)}</span>
      <Button variant="ghost" onClick={() => v.provider.dismiss(computerId)}>{t("card.failed.hide")}</Button>
    </div>
  );
}
