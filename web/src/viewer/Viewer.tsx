// The viewer's screens in the main window: the connect box, the progress steps and the failure bar,
// the password dialog, and each session's panel with its toolbar and screen area.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke } from "../shell/bridge";
import { openLink, SITE } from "../shell/links";
import { VERSION } from "../app/adapters";
import { Button, Dialog } from "../app/components";
import { useApp } from "../app/context";
import { groupDigits, targetKey, targetName } from "./address";
import { pastedText, typedDigits } from "./helpcode";
import { failureText, nodeOf, PUNCH_DEADLINE_MS, stepText } from "./provider";
import { cornerRadii, qualityOf, sessionTime, surfaceRect, type Session } from "./sessions";
import { submitOf, suggestions, suggestionTarget, type Suggestion } from "./suggest";
import { captureChord, useViewer } from "./useViewer";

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
          onFocus={() => setOpen(true)}
          onBlur={() => setTimeout(() => setOpen(false), 150)}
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
      {open && list.length > 0 && (
        <ul id="connect-list" role="listbox" className="connect-list" data-rm-float="">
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
      {hint && (
        <p className="hint" role="alert">
          {t(hint)}
        </p>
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
  useEffect(() => {
    if (!punching) return;
    const timer = setInterval(() => tick((n) => n + 1), 100);
    return () => clearInterval(timer);
  }, [punching]);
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
  const left =
    punching && c.punchStart !== null
      ? Math.max(0, Math.ceil(((s.detail?.deadline_ms ?? PUNCH_DEADLINE_MS) - (performance.now() - c.punchStart)) / 100) / 10)
      : null;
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
      </p>
      {sas && (
        <div className="sas">
          <small>{t("steps.sas.label")}</small>
          <code>{sas}</code>
          <small className="muted">{t("steps.sas.hint")}</small>
        </div>
      )}
      {c.phase === "pending" && <Button onClick={() => v.provider.cancel()}>{t("steps.cancel")}</Button>}
      <div className="sr-only" aria-live="polite">{announce}</div>
    </div>
  );
}

export function PasswordDialog() {
  const { t } = useApp();
  const v = useViewer();
  const p = v.connection.password;
  const [text, setText] = useState("");
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (p && !p.checking) setText("");
  }, [p?.wrong, p?.checking, p]);
  if (!p) return null;
  return (
    <Dialog className="password-dialog" labelledBy="password-title" describedBy="password-body" close={() => v.provider.cancel()}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (text) v.provider.submitPassword(text);
        }}
      >
        <h2 id="password-title">{t("password.title", { name: p.name })}</h2>
        <p id="password-body">{t("password.body")}</p>
        <label htmlFor="password-field">{t("password.label")}</label>
        <div className="password-row">
          <input id="password-field" type={shown ? "text" : "password"} autoFocus autoComplete="off" value={text} onChange={(e) => setText(e.target.value)} />
          <button type="button" className="icon-button" aria-pressed={shown} aria-label={t(shown ? "password.hide" : "password.show")} onClick={() => setShown((x) => !x)}>
            {shown ? "◉" : "◎"}
          </button>
        </div>
        <p className={p.wrong ? "hint error" : "hint"} role={p.wrong ? "alert" : undefined}>
          {t(p.wrong ? "password.wrong" : "password.hint")}
        </p>
        <div className="actions">
          <Button onClick={() => v.provider.cancel()}>{t("common.cancel")}</Button>
          <button className="button button-primary" type="submit" disabled={p.checking || !text}>
            {t(p.checking ? "password.checking" : "password.connect")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// --- A session's panel ----------------------------------------------------------------------------

export const qualityKey = (rtt: number | undefined) => `viewer.quality.${qualityOf(rtt)}`;

export function SessionPanel({ session, active, children }: { session: Session; active: boolean; children?: ReactNode }) {
  const { t } = useApp();
  const v = useViewer();
  return (
    <div className="plate session-panel" role="tabpanel" id={`panel-${session.id}`} aria-labelledby={`tab-${session.id}`} hidden={!active}>
      {children}
      <Toolbar s={session} immersive={v.list.immersive} />
      <ScreenArea s={session} immersive={v.list.immersive} />
      <span className="sr-only">{t("viewer.toolbar", { name: targetName(session.target) })}</span>
    </div>
  );
}

function Toolbar({ s, immersive }: { s: Session; immersive: boolean }) {
  const { t, locale } = useApp();
  const v = useViewer();
  const [details, setDetails] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const q = qualityOf(s.rttMs);
  const ms = s.rttMs !== undefined ? `${Math.round(s.rttMs)} ms` : "";
  const cmd = v.command.bind(null, s.id);
  const pct = (x: number) => new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(x);
  return (
    <div className="viewer-toolbar" role="toolbar" aria-label={t("viewer.toolbar", { name: targetName(s.target) })}>
      <div className="quality-wrap">
        <button className={`quality q-${q}`} aria-expanded={details} onClick={() => setDetails((d) => !d)}>
          <span className="dot" aria-hidden />
          {q === "unknown" ? t("viewer.quality.unknown") : t(qualityKey(s.rttMs), { ms })}
        </button>
        {details && (
          <div className="stats-panel" role="dialog" aria-label={t("viewer.stats")} data-rm-float="">
            <strong>{t("viewer.stats")}</strong>
            <dl>
              <dt>{t("viewer.stats.route")}</dt>
              <dd>{t(`viewer.path.${["direct", "relay", "lan", "tls"].includes(s.path) ? s.path : "direct"}`)}</dd>
              <dt>{t("viewer.stats.latency")}</dt>
              <dd>{ms || "—"}</dd>
              <dt>{t("viewer.stats.loss")}</dt>
              <dd>{s.link ? `${pct(s.link.lossPct)} %` : "—"}</dd>
              <dt>{t("viewer.stats.stream")}</dt>
              <dd>{s.link ? `${pct(s.link.kbps / 1000)} Mbit/s` : "—"}</dd>
              <dt>{t("viewer.stats.fps")}</dt>
              <dd>{s.link ? pct(s.link.fps) : "—"}</dd>
              <dt>{t("viewer.stats.codec")}</dt>
              <dd>H.264</dd>
            </dl>
            {s.link && <p className="muted">{t(s.link.lossPct < 1 ? "viewer.stats.stable" : "viewer.stats.jerky")}</p>}
            {s.path !== "relay" && <Button onClick={() => cmd({ kind: "via-relay" })}>{t("viewer.viaRelay")}</Button>}
          </div>
        )}
      </div>
      <span className="session-time">{t("viewer.time", { time: sessionTime(now - s.startedAt) })}</span>
      {s.control === "off" && <span className="control-state">{t("viewer.control.off")}</span>}
      {s.control === "blocked" && (
        <span className="control-state" title={t("viewer.control.blockedBody")}>
          {t("viewer.control.blocked")}
        </span>
      )}
      {s.remoteOld && (
        <span className="remote-old" title={t("viewer.remoteOld.body", { version: VERSION })}>
          {t("viewer.remoteOld")}
        </span>
      )}
      <div className="grow" />
      {s.displays > 1 && (
        <select
          aria-label={t("viewer.display")}
          value={String(s.display)}
          onChange={(e) => cmd({ kind: "display", value: e.target.value === "all" ? "all" : Number(e.target.value) })}
        >
          {Array.from({ length: s.displays }, (_, i) => (
            <option key={i} value={String(i)}>{t("viewer.display.item", { n: i + 1 })}</option>
          ))}
          {s.allDisplays && <option value="all">{t("viewer.display.all")}</option>}
        </select>
      )}
      <select aria-label={t("viewer.picture")} value={s.quality} onChange={(e) => cmd({ kind: "picture", value: e.target.value as Session["quality"] })}>
        <option value="text">{t("viewer.picture.text")}</option>
        <option value="balance">{t("viewer.picture.balance")}</option>
        <option value="smooth">{t("viewer.picture.smooth")}</option>
      </select>
      {s.os === "windows" && <Button onClick={() => cmd({ kind: "cad" })}>{t("viewer.cad")}</Button>}
      <label className="toggle">
        <input type="checkbox" checked={s.clipboard} onChange={(e) => cmd({ kind: "clipboard", on: e.target.checked })} />
        {t("viewer.clipboard")}
      </label>
      <label className="toggle">
        <input type="checkbox" checked={s.viewOnly} onChange={(e) => cmd({ kind: "view-only", on: e.target.checked })} />
        {t("viewer.viewOnly")}
      </label>
      <Button onClick={() => cmd({ kind: "fullscreen", on: !immersive })}>{t("viewer.fullscreen")}</Button>
      <Button variant="danger" onClick={() => cmd({ kind: "end" })}>{t("viewer.end")}</Button>
    </div>
  );
}

// The screen area: the native picture window is placed exactly over it (`engine_surface`), in the
// window's coordinates, with corners that follow the rounded panel; hidden, it sends null.
function ScreenArea({ s, immersive }: { s: Session; immersive: boolean }) {
  const { t, settings } = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const [focused, setFocused] = useState(false);
  const id = s.id;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let last = "";
    const send = (rect: unknown) => {
      const key = JSON.stringify(rect);
      if (key === last) return;
      last = key;
      invoke("engine_surface", { id, rect }).catch(() => {});
    };
    const measure = () => {
      const b = el.getBoundingClientRect();
      const panel = el.closest(".session-panel") as HTMLElement | null;
      if (!panel || b.width <= 0 || b.height <= 0) return send(null);
      const p = panel.getBoundingClientRect();
      const cs = getComputedStyle(panel);
      const pr = [cs.borderTopLeftRadius, cs.borderTopRightRadius, cs.borderBottomRightRadius, cs.borderBottomLeftRadius].map((x) => parseFloat(x) || 0);
      const box = { left: b.left, top: b.top, width: b.width, height: b.height };
      const radii = cornerRadii(box, { left: p.left, top: p.top, width: p.width, height: p.height }, pr, immersive);
      send(surfaceRect(box, window.devicePixelRatio || 1, radii));
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      ro.disconnect();
      window.removeEventListener("resize", measure);
      invoke("engine_surface", { id, rect: null }).catch(() => {});
    };
  }, [id, immersive]);
  useEffect(() => {
    invoke("engine_session_options", {
      id,
      gameMouse: settings["game-mouse"],
      scroll: Number(settings["scroll-speed"]),
      smooth: Number(settings.smoothing),
    }).catch(() => {});
  }, [id, settings["game-mouse"], settings["scroll-speed"], settings.smoothing]);
  const ratio = s.picture ? s.picture.width / s.picture.height : 16 / 9;
  return (
    <div className="screen-wrap">
      <div
        ref={ref}
        className="screen-area"
        tabIndex={0}
        data-session={id}
        style={{ aspectRatio: String(ratio), width: `min(100cqw, calc((100cqh - 28px) * ${ratio}))`, cursor: s.cursor ?? undefined }}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        onKeyDown={(e) => {
          if (e.ctrlKey && e.altKey && e.shiftKey && e.code === "KeyZ") {
            e.preventDefault();
            document.getElementById(`tab-${id}`)?.focus();
          }
        }}
      />
      <p className="screen-hint muted">{focused ? t("viewer.capture", { chord: captureChord() }) : t("viewer.live")}</p>
    </div>
  );
}

// A computer card that started an attempt shows its failure itself (on the card's back), and claims
// it so that the failure bar does not show it as well.
export function CardFailure({ computerId }: { computerId: string }) {
  const { t } = useApp();
  const v = useViewer();
  const f = v.connection.failures[computerId];
  const mine = f?.origin === "card";
  useEffect(() => {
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
